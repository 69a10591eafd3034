// Tokenizer throughput over the content documents of a few books of the
// shared corpus: every token is read, as the tree builder would read them.
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/zip/zip.h"
#include "markup/atom.h"
#include "markup/tokenizer.h"

namespace {

// The .xhtml and .html entries of one corpus book; empty when it is absent.
std::vector<std::string> chapters(const std::string& book) {
  std::vector<std::string> out;
  auto r = dq::zip::Reader::openFile(std::string(DQ_SOURCE_DIR "/../shared/corpus/") + book);
  if (!r.ok()) return out;
  const auto& entries = r.value()->entries();
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const std::string& name = entries[i].header.Name;
    auto ends = [&](std::string_view suf) {
      return name.size() >= suf.size() && name.compare(name.size() - suf.size(), suf.size(), suf) == 0;
    };
    if (!ends(".xhtml") && !ends(".html") && !ends(".htm")) continue;
    auto rd = r.value()->open(i);
    if (!rd.ok()) continue;
    std::string s;
    if (!dq::io::readAll(*rd.value(), s).ok()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

void tokenizeBook(benchmark::State& state, const char* book) {
  std::vector<std::string> docs = chapters(book);
  if (docs.empty()) {
    state.SkipWithError("corpus book not found");
    return;
  }
  std::size_t bytes = 0;
  for (const auto& d : docs) bytes += d.size();
  std::size_t tokens = 0;
  for (auto _ : state) {
    for (const auto& d : docs) {
      markup::Tokenizer z(d);
      while (z.next() != markup::TokenType::Error) ++tokens;
    }
    benchmark::DoNotOptimize(tokens);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["docs"] = static_cast<double>(docs.size());
}

BENCHMARK_CAPTURE(tokenizeBook, sherlock, "se_arthur-conan-doyle_the-adventures-of-sherlock-holmes.epub");
BENCHMARK_CAPTURE(tokenizeBook, alice, "epubjs_alice.epub");
BENCHMARK_CAPTURE(tokenizeBook, live_manual_ja, "debian_live-manual.ja.epub");
BENCHMARK_CAPTURE(tokenizeBook, childrens_literature, "idpf_childrens-literature.epub");
BENCHMARK_CAPTURE(tokenizeBook, mahabharata, "idpf_mahabharata.epub");

// Atom lookup of the names a content document is made of, and of some that
// are not in the table.
void lookupAtoms(benchmark::State& state) {
  const std::vector<std::string_view> names = {"p",     "span", "div",   "class",  "id",        "a",
                                               "href",  "img",  "src",   "body",   "blockquote", "epub:type",
                                               "x-foo", "data-a", "koboSpan", "section", "foreignObject", "em"};
  std::size_t sum = 0;
  for (auto _ : state) {
    for (std::string_view n : names) sum += markup::lookupAtom(n);
    benchmark::DoNotOptimize(sum);
  }
  state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * names.size()));
}
BENCHMARK(lookupAtoms);

}  // namespace

BENCHMARK_MAIN();
