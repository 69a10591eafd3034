// The package document rewrite and the title-page decision: time per document
// and the heap a tree holds while it is alive ("heap_bytes", from mallinfo2).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <filesystem>
#include <map>
#include <string>

#include "internal/xml/tree.h"
#include "internal/zip/zip.h"
#include "kepub/converter.h"
#include "kepub/transform/titlepage_steps.h"

namespace {

// A package document shaped like a real one, with `items` manifest entries
// and as many itemrefs.
std::string package(int items) {
  // The cover comes on top of the numbered items, so package(300) has 301 manifest items and 300
  // itemrefs.
  std::string s =
      "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"2.0\" "
      "unique-identifier=\"uid\">\n  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\" "
      "xmlns:opf=\"http://www.idpf.org/2007/opf\">\n    <dc:title>A Book &amp; Its Title</dc:title>\n"
      "    <dc:creator opf:role=\"aut\">Some Author</dc:creator>\n"
      "    <dc:contributor opf:role=\"bkp\">calibre (6.13.0) [https://calibre-ebook.com]</dc:contributor>\n"
      "    <meta name=\"calibre:timestamp\" content=\"2023-01-01T00:00:00+00:00\"/>\n"
      "    <meta name=\"cover\" content=\"cover-image\"/>\n  </metadata>\n  <manifest>\n"
      "    <item id=\"cover-image\" href=\"images/cover.jpg\" media-type=\"image/jpeg\"/>\n";
  // Item 0 becomes id ch0 with href text/chapter0.xhtml; the spine loop below must build the same
  // ids, or its itemrefs would point at nothing.
  for (int i = 0; i < items; ++i) {
    std::string n = std::to_string(i);
    s += "    <item id=\"ch" + n + "\" href=\"text/chapter" + n + ".xhtml\" media-type=\"application/xhtml+xml\"/>\n";
  }
  s += "  </manifest>\n  <spine toc=\"ncx\">\n";
  for (int i = 0; i < items; ++i) s += "    <itemref idref=\"ch" + std::to_string(i) + "\"/>\n";
  s += "  </spine>\n</package>\n";
  return s;
}

// The largest package document of the corpus beside the source tree, if any.
std::string largestCorpusPackage() {
  std::string best;
  // With an error code the iterator of a missing folder is simply at its end, so the result is an
  // empty string, which the caller reports.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(DQ_SOURCE_DIR "/../shared/corpus", ec)) {
    if (e.path().extension() != ".epub") continue;
    auto zr = dq::zip::Reader::openFile(e.path().string());
    if (!zr) continue;
    for (std::size_t i = 0; i < (*zr)->entries().size(); ++i) {
      const auto& h = (*zr)->entries()[i].header;
      // The size in the zip header is compared before anything is inflated: with 40000 bytes in
      // hand, an entry of 30000 is passed over unopened. On a tie the earlier one stays.
      if (!h.Name.ends_with(".opf") || h.UncompressedSize64 <= best.size()) continue;
      auto r = (*zr)->open(i);
      std::string bytes;
      // Reading goes to a separate string, so an entry that fails halfway can't spoil the best one
      // so far.
      if (r && !dq::io::readAll(**r, bytes)) best = std::move(bytes);
    }
  }
  return best;
}

// Times the rewrite of one document, then measures memory once, outside the timed loop.
void transformOPF(benchmark::State& state, const std::string& in) {
  kepub::Converter c;
  dq::io::Buffer out;
  for (auto _ : state) {
    out.clear();
    dq::io::ViewReader r(in);
    if (dq::Error e = c.TransformOPF(out, r)) state.SkipWithError(e.message().c_str());
    benchmark::DoNotOptimize(out.bytes().data());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
  // The tree has to be alive at the second reading, so the difference is what it still holds,
  // without the temporary memory that parsing has already given back.
  std::size_t before = mallinfo2().uordblks;
  auto t = dq::xml::Tree::read(in);
  state.counters["heap_bytes"] = static_cast<double>(mallinfo2().uordblks - before);
  state.counters["input_bytes"] = static_cast<double>(in.size());
}

void BM_TransformOPF(benchmark::State& state) { transformOPF(state, package(static_cast<int>(state.range(0)))); }
// The sizes span a factor of 250, so a cost that grows faster than the input shows as falling
// throughput.
BENCHMARK(BM_TransformOPF)->Arg(20)->Arg(300)->Arg(5000);

void BM_TransformOPFCorpusLargest(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; the
  // static keeps the corpus scan to one.
  static const std::string in = largestCorpusPackage();
  if (in.empty()) {
    state.SkipWithError("no corpus beside the source tree");
    return;
  }
  transformOPF(state, in);
}
BENCHMARK(BM_TransformOPFCorpusLargest);

// Reading the tree alone, on the same 300-item document that BM_TransformOPF uses, so the two
// times can be set side by side.
void BM_TreeRead(benchmark::State& state) {
  std::string in = package(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    auto t = dq::xml::Tree::read(in);
    benchmark::DoNotOptimize(t.ok());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * in.size()));
}
BENCHMARK(BM_TreeRead)->Arg(300);

// A book held in memory, so no disk or zip work enters the time. Only open works; code that came
// to rely on stat or readDir would get an error here.
class MemTree final : public dq::fs::Tree {
 public:
  // The transparent comparator lets find take a string_view without building a string.
  std::map<std::string, std::string, std::less<>> files;
  dq::Result<std::unique_ptr<dq::io::Reader>> open(std::string_view name) override {
    auto it = files.find(name);
    if (it == files.end()) return dq::Error("file does not exist");
    return std::unique_ptr<dq::io::Reader>(std::make_unique<dq::io::ViewReader>(it->second));
  }
  dq::Result<dq::fs::FileInfo> stat(std::string_view) override { return dq::Error("not supported"); }
  dq::Result<std::vector<dq::fs::DirEntry>> readDir(std::string_view) override { return dq::Error("not supported"); }
};

// The decision over a first chapter of about 40 KB of prose, and the addition.
void BM_TransformDummyTitlepage(benchmark::State& state) {
  MemTree tree;
  std::string chapter = "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>1</title></head><body><div>";
  for (int i = 0; i < 200; ++i) chapter += "<span>Call me Ishmael. Some years ago, never mind how long precisely.</span> ";
  chapter += "</div></body></html>";
  // The key must be the first spine item's href resolved against the package's folder:
  // text/chapter0.xhtml beside OEBPS/content.opf gives this path.
  tree.files["OEBPS/text/chapter0.xhtml"] = chapter;
  kepub::Converter c;
  const std::string opf = package(300);
  dq::io::Buffer buf;
  for (auto _ : state) {
    // The call works on this buffer, so every round starts again from the original package; the
    // copy is part of the measured time.
    buf.bytes() = opf;
    kepub::TitlepageResult res = c.TransformDummyTitlepage(tree, "OEBPS/content.opf", buf);
    // A round that decides against the page would skip the addition and look faster, so it counts
    // as an error.
    if (res.err || !res.add) state.SkipWithError("the page should have been added");
  }
}
BENCHMARK(BM_TransformDummyTitlepage);

}  // namespace

BENCHMARK_MAIN();
