// Throughput of writing content documents back and of the whole content
// transform, beside deflate at level 5 over the same bytes (the cost the
// writer pays for every document anyway).
#include <benchmark/benchmark.h>
#include <libdeflate.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "kepub/converter.h"
#include "markup/parse.h"
#include "markup/render.h"

namespace {

// The chapters the parser's benchmark reads too, so the figures compare.
const std::vector<std::string>& chapters() {
  static const std::vector<std::string> docs = [] {
    std::vector<std::filesystem::path> files;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator(DQ_SOURCE_DIR "/bench/data/parse", ec)) {
      if (e.path().extension() == ".xhtml" && e.path().filename().string().rfind("LICENSE", 0) != 0) {
        files.push_back(e.path());
      }
    }
    std::sort(files.begin(), files.end());
    std::vector<std::string> out;
    for (const auto& f : files) {
      std::string s;
      if (std::FILE* fp = std::fopen(f.c_str(), "rb")) {
        char buf[65536];
        for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, fp)) > 0;) s.append(buf, n);
        std::fclose(fp);
      }
      out.push_back(std::move(s));
    }
    return out;
  }();
  return docs;
}

std::int64_t totalBytes() {
  std::int64_t n = 0;
  for (const auto& d : chapters()) n += static_cast<std::int64_t>(d.size());
  return n;
}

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

void BM_Render(benchmark::State& state) {
  if (!haveChapters(state)) return;
  std::vector<std::unique_ptr<markup::Document>> docs;
  for (const auto& d : chapters()) docs.push_back(markup::ParseBytes(d, markup::ParseSettings{true, true, true}));
  dq::io::Buffer out;
  for (auto _ : state) {
    for (const auto& doc : docs) {
      out.clear();
      dq::Error err = markup::RenderWithOptions(out, doc->root(),
                                                {markup::RenderOptionXMLDecl(true), markup::RenderOptionPolyglot(true)});
      if (err) state.SkipWithError(err.message().c_str());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}
BENCHMARK(BM_Render);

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
