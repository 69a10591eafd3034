// Reading and writing archives the way a conversion does: open a book, inflate
// its entries, copy untouched entries raw, deflate new ones at level 5.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>

#include "internal/zip/zip.h"

namespace {

// The largest book of the shared corpus, and one of ordinary size.
const char* const kBig = DQ_SOURCE_DIR "/../shared/corpus/idpf_mahabharata.epub";
const char* const kTypical = DQ_SOURCE_DIR "/../shared/corpus/se_arthur-conan-doyle_the-adventures-of-sherlock-holmes.epub";

std::string slurp(const char* path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

const std::string& book(const char* path) {
  static std::string big = slurp(kBig), typical = slurp(kTypical);
  return path == kBig ? big : typical;
}

// The book's bytes without a copy, so opening measures the directory alone.
class ViewSource final : public dq::zip::Source {
 public:
  explicit ViewSource(std::string_view b) : b_(b) {}
  std::uint64_t size() const override { return b_.size(); }
  dq::Error readAt(std::span<char> buf, std::uint64_t offset) const override {
    if (offset > b_.size() || buf.size() > b_.size() - offset) return dq::Error("past the end");
    std::copy_n(b_.data() + offset, buf.size(), buf.data());
    return dq::Error();
  }

 private:
  std::string_view b_;
};

std::unique_ptr<dq::zip::Reader> openBook(benchmark::State& state, const char* path) {
  const std::string& b = book(path);
  if (b.empty()) {
    state.SkipWithError("corpus book missing");
    return nullptr;
  }
  auto r = dq::zip::Reader::open(std::make_unique<ViewSource>(b));
  if (!r) {
    state.SkipWithError(r.error().message().c_str());
    return nullptr;
  }
  return std::move(r).value();
}

void BM_OpenDirectory(benchmark::State& state, const char* path) {
  if (!openBook(state, path)) return;
  std::size_t entries = 0;
  for (auto _ : state) {
    auto r = dq::zip::Reader::open(std::make_unique<ViewSource>(book(path)));
    entries = r.value()->entries().size();
    benchmark::DoNotOptimize(entries);
  }
  state.counters["entries"] = double(entries);
}
BENCHMARK_CAPTURE(BM_OpenDirectory, big, kBig);
BENCHMARK_CAPTURE(BM_OpenDirectory, typical, kTypical);

// Every entry inflated and checked; shared by the threads, as the workers of
// a conversion share one reader.
void BM_ReadEveryEntry(benchmark::State& state, const char* path) {
  static std::unique_ptr<dq::zip::Reader> shared;
  if (state.thread_index() == 0) shared = openBook(state, path);
  // Threads start together; the reader is ready before the first iteration.
  std::uint64_t bytes = 0;
  std::string out;
  for (auto _ : state) {
    if (!shared) break;
    for (std::size_t i = 0; i < shared->entries().size(); ++i) {
      auto rd = shared->open(i);
      out.clear();
      if (!rd || dq::io::readAll(**rd, out)) {
        state.SkipWithError("read failed");
        return;
      }
      bytes += out.size();
    }
  }
  state.SetBytesProcessed(std::int64_t(bytes));
}
BENCHMARK_CAPTURE(BM_ReadEveryEntry, big, kBig)->Threads(1)->Threads(4)->UseRealTime();
BENCHMARK_CAPTURE(BM_ReadEveryEntry, typical, kTypical)->Threads(1)->UseRealTime();

// The untouched entries of a conversion: stored bytes straight across.
void BM_RawCopyBook(benchmark::State& state, const char* path) {
  auto r = openBook(state, path);
  if (!r) return;
  dq::io::Buffer sink;
  for (auto _ : state) {
    sink.clear();
    dq::zip::Writer w(sink);
    for (std::size_t i = 0; i < r->entries().size(); ++i)
      if (w.copy(*r, i)) state.SkipWithError("copy failed");
    if (w.close()) state.SkipWithError("close failed");
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * sink.size()));
}
BENCHMARK_CAPTURE(BM_RawCopyBook, big, kBig);

// The text of the book's documents, deflated at level 5 as a worker does.
void BM_Deflate5(benchmark::State& state) {
  auto r = openBook(state, kTypical);
  if (!r) return;
  std::string text;
  for (std::size_t i = 0; i < r->entries().size(); ++i) {
    const std::string& n = r->entries()[i].header.Name;
    if (n.size() < 6 || n.compare(n.size() - 6, 6, ".xhtml") != 0) continue;
    auto rd = r->open(i);
    if (rd) (void)dq::io::readAll(**rd, text);
  }
  std::string out;
  for (auto _ : state) {
    if (dq::zip::deflateLevel5(text, out)) state.SkipWithError("deflate failed");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(std::int64_t(state.iterations() * text.size()));
  state.counters["ratio"] = double(text.size()) / double(out.size());
}
BENCHMARK(BM_Deflate5);

}  // namespace

BENCHMARK_MAIN();
