// Listing a folder of books: once with every package document to read, and
// again, when the cache of titles, authors and covers answers.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "internal/base/io.h"
#include "internal/zip/zip.h"
#include "server/api.h"
#include "server/library.h"

namespace {

// Builds small EPUBs in memory, writes them to a scratch folder, and times the library listing
// that folder. The first benchmark makes a new library object each round, so nothing held in an
// earlier object can answer. The other two keep one object and list once before the timed loop, so
// the loop measures the warmed cache, directly or through the API. Book numbers go into titles,
// authors and file names, so no two books in a folder are alike.
std::string book(int i) {
  const std::string n = std::to_string(i);
  // A vector keeps the entries in archive order: EPUB wants the mimetype entry first, and stored
  // without compression, which is why the loop below singles it out by name.
  const std::vector<std::pair<std::string, std::string>> entries{
      {"mimetype", "application/epub+zip"},
      {"META-INF/container.xml",
       "<?xml version=\"1.0\"?><container version=\"1.0\" "
       "xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\"><rootfiles><rootfile full-path=\"OPS/p.opf\" "
       "media-type=\"application/oebps-package+xml\"/></rootfiles></container>"},
      {"OPS/p.opf",
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?><package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\">"
       "<metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\"><dc:title>Book " + n +
           "</dc:title><dc:creator>Author " + n + "</dc:creator></metadata><manifest>"
           "<item id=\"c\" href=\"c.jpg\" media-type=\"image/jpeg\" properties=\"cover-image\"/>"
           "<item id=\"t\" href=\"t.xhtml\" media-type=\"application/xhtml+xml\"/></manifest><spine/></package>"},
      {"OPS/c.jpg", std::string(20000, 'j')},
      {"OPS/t.xhtml", "<html xmlns=\"http://www.w3.org/1999/xhtml\"><body><p>Text.</p></body></html>"},
  };
  dq::io::Buffer out;
  dq::zip::Writer w(out);
  for (const auto& [name, data] : entries) {
    dq::zip::FileHeader h;
    h.Name = name;
    h.Method = name == "mimetype" ? dq::zip::Store : dq::zip::Deflate;
    auto ew = w.create(h);
    // Any zip failure gives an empty string, never a half-written archive.
    if (!ew.ok() || (*ew)->write(data)) return "";
  }
  // Closing writes the zip's central directory, so it has to come before the bytes are taken.
  if (w.close()) return "";
  return out.bytes();
}

// A scratch folder of `n` books, made once per size and kept for the run.
const std::string& folder(int n) {
  // Map nodes don't move on insertion, so the references returned here stay valid when a folder of
  // another size is added.
  static std::map<int, std::string> made;
  auto it = made.find(n);
  if (it != made.end()) return it->second;
  // mkdtemp overwrites the six X's in place, hence the writable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "dropquay-library-bench-XXXXXX").string();
  std::string dir = ::mkdtemp(tmpl.data());
  for (int i = 0; i < n; i++) {
    std::ofstream f(dir + "/book " + std::to_string(i) + ".epub", std::ios::binary);
    std::string b = book(i);
    f.write(b.data(), static_cast<std::streamsize>(b.size()));
  }
  // The handler can use the map without capturing it because the map is static. It is registered
  // after the map was constructed, so at exit it runs before the map is destroyed.
  std::atexit([] {
    std::error_code ec;
    for (auto& [k, d] : made) std::filesystem::remove_all(d, ec);
  });
  return made.emplace(n, dir).first->second;
}

void BM_ListFirst(benchmark::State& state) {
  const std::string& dir = folder(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    dropquay::Library lib(dir);
    auto books = lib.list();
    // The count shows that no book was dropped, and the title shows that package documents were
    // really read, not just file names.
    if (!books.ok() || books->size() != static_cast<std::size_t>(state.range(0)) || !books->front().meta.title) {
      state.SkipWithError("wrong listing");
    }
  }
}
BENCHMARK(BM_ListFirst)->Arg(1000)->Unit(benchmark::kMillisecond);

void BM_ListAgain(benchmark::State& state) {
  const std::string& dir = folder(static_cast<int>(state.range(0)));
  dropquay::Library lib(dir);
  if (!lib.list().ok()) state.SkipWithError("first listing failed");
  // Taken after the warming call: any later rise in this counter means a timed listing went back
  // to a package document, and the figure would not be the cache's.
  const auto reads = lib.metaReads();
  for (auto _ : state) benchmark::DoNotOptimize(lib.list());
  if (lib.metaReads() != reads) state.SkipWithError("the cache missed");
}
BENCHMARK(BM_ListAgain)->Arg(1000)->Unit(benchmark::kMillisecond);

// The whole answer of GET /api/books from the cache, JSON included.
void BM_ApiBooksAgain(benchmark::State& state) {
  const std::string& dir = folder(static_cast<int>(state.range(0)));
  dropquay::Library lib(dir);
  dropquay::ApiEnv env;
  env.library = &lib;
  dropquay::ApiRequest req;
  req.method = "GET";
  req.path = "books";
  req.host = "127.0.0.1";
  // This untimed request fills the cache and proves that the route answers before timing starts.
  if (dropquay::serveApi(env, req).status != 200) state.SkipWithError("listing failed");
  std::size_t size = 0;
  for (auto _ : state) size = dropquay::serveApi(env, req).body.size();
  state.counters["json_bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_ApiBooksAgain)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
