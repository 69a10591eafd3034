// Throughput of writing content documents back and of the whole content
// transform, beside deflate at level 5 over the same bytes (the cost the
// writer pays for every document anyway).
#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <chrono>

#include <string>
#include <vector>

#include "bench/chapters.h"
#include "kepub/converter.h"
#include "kepub/transform/content_steps.h"
#include "markup/parse.h"
#include "markup/render.h"

namespace {

using bench::chapters;

std::int64_t totalBytes() { return bench::chapterBytes(); }

bool haveChapters(benchmark::State& state) {
  if (chapters().empty()) {
    state.SkipWithError("no chapters in bench/data/parse");
    return false;
  }
  return true;
}

void BM_Parse(benchmark::State& state) {
  if (!haveChapters(state)) return;
  markup::ParseSettings settings{true, true, true};
  for (auto _ : state) {
    for (const auto& d : chapters()) {
      auto doc = markup::ParseBytes(d, settings);
      benchmark::DoNotOptimize(doc->root()->FirstChild);
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_Parse);

// The steps of the content transform in their order, each timed alone on the
// trees the steps before it left; the clean-up is done as the page is written.
using Step = void (*)(markup::Document&);
const Step kSteps[] = {kepub::transformContentCharsetUTF8, kepub::transformContentKoboStyles,
                       kepub::transformContentKoboDivs, kepub::transformContentKoboSpans};

std::vector<std::unique_ptr<markup::Document>> parsedUpTo(std::size_t steps) {
  std::vector<std::unique_ptr<markup::Document>> docs;
  for (const auto& d : chapters()) {
    docs.push_back(markup::ParseBytes(d, markup::ParseSettings{true, true, true}));
    for (std::size_t i = 0; i < steps; ++i) kSteps[i](*docs.back());
  }
  return docs;
}

// Writing documents back: as parsed (steps:0), and as the pages the whole
// transform makes, spans and all, cleaned up as they are written (steps:4).
void BM_Render(benchmark::State& state) {
  if (!haveChapters(state)) return;
  const auto steps = static_cast<std::size_t>(state.range(0));
  auto docs = parsedUpTo(steps);
  markup::RenderSettings settings;
  settings.xmlDecl = true;
  settings.polyglot = true;
  if (steps == std::size(kSteps)) settings = kepub::withContentClean(settings);
  dq::io::Buffer out;
  for (auto _ : state) {
    for (const auto& doc : docs) {
      out.clear();
      dq::Error err = markup::RenderWithSettings(out, doc->root(), settings);
      if (err) state.SkipWithError(err.message().c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_Render)->ArgName("steps")->Arg(0)->Arg(std::size(kSteps));

// The clock runs for the step alone; a fixed count of rounds, since every
// round parses the chapters afresh.
void BM_ContentStep(benchmark::State& state) {
  if (!haveChapters(state)) return;
  const auto step = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto docs = parsedUpTo(step);
    auto start = std::chrono::steady_clock::now();
    for (auto& doc : docs) kSteps[step](*doc);
    state.SetIterationTime(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_ContentStep)->ArgName("step")->DenseRange(0, std::size(kSteps) - 1)->Iterations(200)->UseManualTime();

void BM_TransformContent(benchmark::State& state) {
  if (!haveChapters(state)) return;
  kepub::Converter c;
  dq::io::Buffer out;
  for (auto _ : state) {
    for (const auto& d : chapters()) {
      out.clear();
      dq::io::ViewReader r(d);
      dq::Error err = c.TransformContent(out, r);
      if (err) state.SkipWithError(err.message().c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_TransformContent);

void BM_DeflateLevel5(benchmark::State& state) {
  if (!haveChapters(state)) return;
  libdeflate_compressor* c = libdeflate_alloc_compressor(5);
  std::string out;
  for (auto _ : state) {
    for (const auto& d : chapters()) {
      out.resize(libdeflate_deflate_compress_bound(c, d.size()));
      std::size_t n = libdeflate_deflate_compress(c, d.data(), d.size(), out.data(), out.size());
      benchmark::DoNotOptimize(n);
    }
  }
  libdeflate_free_compressor(c);
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_DeflateLevel5);

}  // namespace

BENCHMARK_MAIN();
