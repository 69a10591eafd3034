// Every book of the shared corpus through the pipeline with transforms that
// copy: the output must hold exactly the book's entries, byte for byte.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include "kepub/convert/epub.h"
#include "kepub/convert/limits.h"
#include "kepub/convert/pipeline.h"
#include "kepub/convert/zip_tree.h"

namespace {

namespace fs = std::filesystem;

// The macro is a string literal that the compiler joins with the next one, so the corpus lies
// beside the source folder, not inside it.
const fs::path kCorpus = DQ_SOURCE_DIR "/../shared/corpus";

// With raw set, gives the bytes as they are stored in the archive, otherwise the unpacked content.
// An entry that can't be opened fails the test and reads as an empty string.
std::string readEntry(const dq::zip::Reader& r, std::size_t i, bool raw) {
  auto rd = raw ? r.openRaw(i) : r.open(i);
  EXPECT_TRUE(rd.ok()) << rd.error().message();
  std::string s;
  if (rd) {
    EXPECT_TRUE(dq::io::readAll(**rd, s).ok()) << r.entries()[i].header.Name;
  }
  return s;
}

TEST(Corpus, EveryBookKeepsItsEntriesExactly) {
  if (!fs::is_directory(kCorpus)) GTEST_SKIP() << "no corpus";
  kepub::Transforms copy;
  // Since the transforms only copy, a difference in content must come from the pipeline around
  // them.
  copy.content = [](dq::io::Writer& w, dq::io::Reader& r) { return dq::io::copy(w, r).err; };
  copy.opf = [](dq::io::Writer& w, dq::io::Reader& r, kepub::RewrittenOPF*) { return dq::io::copy(w, r).err; };
  // The default result stands for no title page, and the entry count checked below leaves no room
  // for an added one.
  copy.titlepage = [](dq::fs::Tree&, std::string_view, const kepub::TitlepageLead&, dq::io::Buffer&, kepub::RewrittenOPF*) { return kepub::TitlepageResult{}; };

  // The books take the pools in turn, so the corpus runs with one, two and three threads. The
  // count goes up before it is used: the first book gets pools[1], with two threads.
  dq::sync::WorkerPool pools[] = {dq::sync::WorkerPool(1), dq::sync::WorkerPool(2), dq::sync::WorkerPool(3)};
  int books = 0;
  for (const auto& f : fs::directory_iterator(kCorpus)) {
    if (f.path().extension() != ".epub") continue;
    ++books;
    const std::string name = f.path().filename().string();
    auto tree = kepub::ZipTree::openFile(f.path().string());
    ASSERT_TRUE(tree.ok()) << name << ": " << tree.error().message();
    const dq::zip::Reader& src = (*tree)->reader();

    dq::io::Buffer sink;
    dq::Error err = kepub::convertWith(dq::Context(), sink, **tree, copy, pools[books % 3], kepub::kDefaultMemoryBudget);
    ASSERT_TRUE(err.ok()) << name << ": " << err.message();
    auto out = dq::zip::Reader::open(dq::zip::memorySource(sink.bytes()));
    ASSERT_TRUE(out.ok()) << name << ": " << out.error().message();

    // The source entries that must come through, by name (the last of a name wins).
    std::map<std::string, std::size_t> want;
    for (std::size_t i = 0; i < src.entries().size(); ++i) {
      const dq::zip::FileHeader& h = src.entries()[i].header;
      if (h.Name == "mimetype" || h.isDir() || kepub::transformFileFilter(h.Name)) continue;
      want[h.Name] = i;
    }
    const auto& got = (*out)->entries();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(got[0].header.Name, "mimetype") << name;
    // The one extra entry is mimetype, which was kept out of the wanted names and is checked apart
    // as the first.
    EXPECT_EQ(got.size(), want.size() + 1) << name;
    for (std::size_t k = 1; k < got.size(); ++k) {
      const dq::zip::FileHeader& h = got[k].header;
      auto it = want.find(h.Name);
      ASSERT_NE(it, want.end()) << name << ": " << h.Name;
      const dq::zip::FileHeader& s = src.entries()[it->second].header;
      // Rewritten entries get a timestamp block added to their extra field,
      // so an unchanged one is a raw copy.
      const bool copied = h.Extra == s.Extra;
      if (copied) {
        // Stored bytes can be compared only for a raw copy, because compressing the same content
        // again may give other bytes.
        EXPECT_EQ(readEntry(**out, k, true), readEntry(src, it->second, true)) << name << ": " << h.Name;
        EXPECT_EQ(h.Method, s.Method);
      } else {
        EXPECT_EQ(h.Method, dq::zip::Deflate);
      }
      // The checksum covers the unpacked content, so it must match whether the entry was copied or
      // compressed anew.
      EXPECT_EQ(h.CRC32, s.CRC32) << name << ": " << h.Name;
      // Entries with another method are not unpacked here; the checksum stands for them, and the
      // stored bytes too if they were copied.
      if (s.Method == dq::zip::Store || s.Method == dq::zip::Deflate) {
        EXPECT_EQ(readEntry(**out, k, false), readEntry(src, it->second, false)) << name << ": " << h.Name;
      }
    }
  }
  // A corpus folder without books fails, while a missing folder skips the test.
  EXPECT_GT(books, 0);
}

}  // namespace
