// Parsing throughput over real book chapters, beside gumbo in the same run
// (create, parse and destroy per document for both).
#include <benchmark/benchmark.h>
#include <gumbo.h>

#include <string>
#include <vector>

#include "bench/chapters.h"
#include "markup/parse.h"

namespace {

using bench::chapters;

std::int64_t totalBytes() { return bench::chapterBytes(); }

void parseSettings(benchmark::State& state, markup::ParseSettings settings) {
  if (chapters().empty()) {
    state.SkipWithError("no chapters in bench/data/parse");
    return;
  }
  for (auto _ : state) {
    for (const auto& d : chapters()) {
      std::unique_ptr<markup::Document> doc = markup::ParseBytes(d, settings);
      benchmark::DoNotOptimize(doc->root()->LastChild());
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}

void BM_ParseContent(benchmark::State& state) { parseSettings(state, {true, true, true}); }
void BM_ParseStandard(benchmark::State& state) { parseSettings(state, {true, false, false}); }

void BM_Gumbo(benchmark::State& state) {
  if (chapters().empty()) {
    state.SkipWithError("no chapters in bench/data/parse");
    return;
  }
  for (auto _ : state) {
    for (const auto& d : chapters()) {
      GumboOutput* out = gumbo_parse_with_options(&kGumboDefaultOptions, d.data(), d.size());
      benchmark::DoNotOptimize(out->root);
      gumbo_destroy_output(&kGumboDefaultOptions, out);
    }
  }
  state.SetBytesProcessed(state.iterations() * totalBytes());
}

// Shapes of markup that cost a naive tree builder time proportional to the
// square of their size; each should parse in time linear in its length.
std::string hostile(int shape, int n) {
  std::string s;
  auto rep = [&](std::string_view piece, int times) {
    for (int i = 0; i < times; ++i) s += piece;
  };
  switch (shape) {
    case 0:  // distinct unclosed formatting elements (Noah's Ark)
      for (int i = 0; i < n; ++i) s += "<b id=" + std::to_string(i) + ">";
      break;
    case 1:  // misnested end tags against a deep stack (adoption agency)
      s = "<b>";
      rep("<div>", n);
      rep("</b>", n);
      break;
    case 2:  // stray end tags under deep inline markup
      rep("<span>", n);
      rep("</x>", n);
      break;
    case 3:  // stray end tags in deep SVG
      s = "<svg>";
      rep("<g>", n);
      rep("</x>", n);
      break;
    case 4:  // tables closed under deep inline markup (mode reset)
      rep("<span>", n);
      rep("<table></table>", n);
      break;
    case 5:  // stray end tags of unknown names under unknown elements
      rep("<x-a>", n);
      rep("</x-b>", n);
      break;
    case 6:  // stray heading end tags under deep inline markup
      rep("<span>", n);
      rep("</h2>", n);
      break;
    case 7:  // closed list items under deep inline markup
      rep("<span>", n);
      rep("<li></li>", n);
      break;
    case 8:  // end tags in deep SVG whose match is open only below an HTML element
      s = "<svg><x><foreignObject><div><svg>";
      rep("<g>", n);
      rep("</x>", n);
      break;
    case 9:  // misnested formatting elements walking down a deep stack
      s = "<b><a>";
      rep("<div>", n);
      rep("</a></b>", n / 2);
      break;
    default:  // one end tag over a long run of distinct formatting elements
      s = "<b>";
      for (int i = 0; i < n; ++i) s += "<i id=" + std::to_string(i) + ">";
      s += "<div></b>";
      break;
  }
  return s;
}

void BM_ParseHostile(benchmark::State& state) {
  std::string doc = hostile(static_cast<int>(state.range(0)), 50000);
  for (auto _ : state) {
    std::unique_ptr<markup::Document> d = markup::ParseBytes(doc, {true, true, true});
    benchmark::DoNotOptimize(d->root()->LastChild());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(doc.size()));
}

BENCHMARK(BM_ParseContent);
BENCHMARK(BM_ParseStandard);
BENCHMARK(BM_Gumbo);
BENCHMARK(BM_ParseHostile)->DenseRange(0, 10);

}  // namespace

BENCHMARK_MAIN();
