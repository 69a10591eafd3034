// Whole-book conversion on pools of 1, 2 and 4 threads, from memory to a sink
// that only counts, so the figures are the pipeline's and the transforms'
// alone; and many conversions at once on the process's pool, with the most
// threads the process had meanwhile.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "kepub/convert/limits.h"
#include "kepub/convert/pipeline.h"
#include "kepub/convert/zip_tree.h"
#include "kepub/converter.h"

namespace {

std::string corpusBook(const char* name) {
  std::ifstream in(std::string(DQ_SOURCE_DIR "/../shared/corpus/") + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

const std::string& book() {
  static const std::string bytes = corpusBook("idpf_mahabharata.epub");
  return bytes;
}

// The threads of this process now.
int threadsNow() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class CountingSink final : public dq::io::Writer {
 public:
  dq::Error write(std::string_view data) override {
    n += data.size();
    return dq::Error();
  }
  std::size_t n = 0;
};

// Copies of the documents in place of the transforms: what the pipeline, the
// zip reading and writing and the deflating cost by themselves.
kepub::Transforms passThrough() {
  kepub::Transforms t;
  t.content = [](dq::io::Writer& w, dq::io::Reader& r) { return dq::io::copy(w, r).err; };
  t.opf = [](dq::io::Writer& w, dq::io::Reader& r, kepub::RewrittenOPF*) { return dq::io::copy(w, r).err; };
  t.titlepage = [](dq::fs::Tree&, std::string_view, const kepub::TitlepageLead&, dq::io::Buffer&, kepub::RewrittenOPF*) {
    return kepub::TitlepageResult{};
  };
  return t;
}

void convertBook(benchmark::State& state, const kepub::Transforms& t) {
  if (book().empty()) {
    state.SkipWithError("the corpus book is not there");
    return;
  }
  auto tree = kepub::ZipTree::open(dq::zip::memorySource(book()));
  if (!tree) {
    state.SkipWithError(tree.error().message().c_str());
    return;
  }
  dq::sync::WorkerPool pool(static_cast<int>(state.range(0)));
  std::size_t out = 0;
  for (auto _ : state) {
    CountingSink sink;
    dq::Error err = kepub::convertWith(dq::Context(), sink, **tree, t, pool, kepub::kDefaultMemoryBudget);
    if (err) {
      state.SkipWithError(err.message().c_str());
      return;
    }
    out = sink.n;
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * book().size()));
  state.counters["output_bytes"] = static_cast<double>(out);
}

void BM_ConvertBiggestBook(benchmark::State& state) {
  const kepub::Converter conv = kepub::NewConverter();
  convertBook(state, kepub::transformsOf(conv));
}

void BM_ConvertBiggestBookPassThrough(benchmark::State& state) { convertBook(state, passThrough()); }

// N conversions of a mid-sized book at once, each on a thread of its own as
// the server's or lumquist's would be, all on the process's pool.
void BM_ConversionsAtOnce(benchmark::State& state) {
  static const std::string bytes = corpusBook("se_arthur-conan-doyle_the-adventures-of-sherlock-holmes.epub");
  if (bytes.empty()) {
    state.SkipWithError("the corpus book is not there");
    return;
  }
  const kepub::Converter conv = kepub::NewConverter();
  const int n = static_cast<int>(state.range(0));
  std::atomic<int> most{threadsNow()};
  std::atomic<bool> failed{false};
  for (auto _ : state) {
    std::atomic<bool> done{false};
    std::thread sampler([&] {
      while (!done) {
        most = std::max(most.load(), threadsNow());
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    });
    std::vector<std::thread> conversions;
    for (int i = 0; i < n; ++i) {
      conversions.emplace_back([&] {
        auto tree = kepub::ZipTree::open(dq::zip::memorySource(bytes));
        CountingSink sink;
        if (!tree || conv.Convert(dq::Context(), sink, **tree)) failed = true;
      });
    }
    for (std::thread& t : conversions) t.join();
    done = true;
    sampler.join();
  }
  if (failed) state.SkipWithError("a conversion failed");
  state.counters["peak_threads"] = most.load();
  state.counters["cpus"] = dq::sync::cpuCount();
  state.counters["pool_threads"] = dq::sync::WorkerPool::process().threads();
}

BENCHMARK(BM_ConversionsAtOnce)->Arg(32)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(3);
BENCHMARK(BM_ConvertBiggestBook)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertBiggestBookPassThrough)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
