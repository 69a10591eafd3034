// Whole-book conversion on pools of 1, 2 and 4 threads, from memory to a sink that
// only counts, so the figures are the pipeline's and the transforms' alone.
#include <benchmark/benchmark.h>

#include <fstream>
#include <sstream>

#include "kepub/convert/limits.h"
#include "kepub/convert/pipeline.h"
#include "kepub/convert/zip_tree.h"
#include "kepub/converter.h"

namespace {

const std::string& book() {
  static const std::string bytes = [] {
    std::ifstream in(DQ_SOURCE_DIR "/../shared/corpus/idpf_mahabharata.epub", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }();
  return bytes;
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
  t.opf = t.content;
  t.titlepage = [](dq::fs::Tree&, std::string_view, dq::io::Buffer&) { return kepub::TitlepageResult{}; };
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

BENCHMARK(BM_ConvertBiggestBook)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_ConvertBiggestBookPassThrough)->Arg(1)->Arg(2)->Arg(4)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
