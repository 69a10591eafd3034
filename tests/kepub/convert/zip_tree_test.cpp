/*
 * Writes archives in memory, opens them as a ZipTree and checks the folder view it gives through
 * readDir, stat and open. Folders exist as soon as some entry lies below them, and stored names
 * are brought to a plain slash-separated form, while the paths asked for must already have that
 * form. ZipTree::open also refuses archives with names that lead outside the book, whereas a tree
 * built straight from a Reader takes what that reader accepted. An archive must be closed by its
 * writer before its bytes are read.
 */
#include "kepub/convert/zip_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

#include "internal/base/quote.h"

namespace {

// Checks with EXPECT because ASSERT returns without a value, which a function with a result can't
// do.
std::unique_ptr<kepub::ZipTree> treeOf(const std::vector<std::pair<std::string, std::string>>& files) {
  dq::io::Buffer out;
  dq::zip::Writer w(out);
  for (const auto& [name, data] : files) {
    dq::zip::FileHeader h;
    h.Name = name;
    h.Method = dq::zip::Deflate;
    h.setModified(1600000000);
    auto ew = w.create(h);
    EXPECT_TRUE(ew.ok());
    EXPECT_TRUE((*ew)->write(data).ok());
  }
  // Closing writes the central directory, without which the bytes are not yet an archive that can
  // be opened.
  EXPECT_TRUE(w.close().ok());
  auto t = kepub::ZipTree::open(dq::zip::memorySource(out.bytes()));
  EXPECT_TRUE(t.ok()) << t.error().message();
  return std::move(t).value();
}

// The slash after a folder's name lets one comparison cover names, kinds and order together.
std::vector<std::string> names(const std::vector<dq::fs::DirEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name + (e.isDir ? "/" : ""));
  return out;
}

TEST(ZipTree, ShowsEntriesUnderTheirValidNames) {
  auto tree = treeOf({{"OEBPS/Text/ch1.xhtml", "one"},
                      {"OEBPS//img.png", "png"},
                      {"./top.txt", "top"},
                      {"empty/", ""},
                      {"OEBPS/Text/", ""}});
  // The order is by byte value, so capitals come before small letters. OEBPS has no entry of its
  // own and appears because of the files below it.
  EXPECT_EQ(names(tree->readDir(".").value()), (std::vector<std::string>{"OEBPS/", "empty/", "top.txt"}));
  // Text is both implied by ch1.xhtml and stored as an entry, yet it's listed once.
  EXPECT_EQ(names(tree->readDir("OEBPS").value()), (std::vector<std::string>{"Text/", "img.png"}));
  EXPECT_EQ(names(tree->readDir("empty").value()), std::vector<std::string>{});
  // Files, unknown names and paths not in plain form all fail, even "OEBPS//Text", although one
  // entry is stored with a double slash.
  for (const char* bad : {"missing", "top.txt", "OEBPS/img.png", "", "OEBPS/", "OEBPS//Text"})
    EXPECT_FALSE(tree->readDir(bad).ok()) << bad;

  auto file = tree->stat("OEBPS/Text/ch1.xhtml");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->name, "ch1.xhtml");
  EXPECT_EQ(file->size, 3u);
  EXPECT_FALSE(file->isDir);
  // The header takes seconds and stat gives nanoseconds, so the value grows by a factor of
  // 1000000000.
  EXPECT_EQ(file->mtimeUnixNanos, 1600000000ll * 1000000000);
  EXPECT_TRUE(tree->stat("OEBPS").value().isDir);
  EXPECT_TRUE(tree->stat(".").value().isDir);

  for (auto [name, want] : std::vector<std::pair<const char*, const char*>>{
           {"OEBPS/img.png", "png"}, {"top.txt", "top"}, {"OEBPS/Text/ch1.xhtml", "one"}}) {
    auto r = tree->open(name);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message();
    std::string s;
    ASSERT_TRUE(dq::io::readAll(**r, s).ok());
    EXPECT_EQ(s, want);
  }
  // Folders can't be opened, and "./top.txt" fails although it is exactly the name stored in the
  // archive.
  for (const char* bad : {"OEBPS", "empty", "missing.txt", "/top.txt", "./top.txt", "OEBPS//img.png", ""}) {
    EXPECT_FALSE(tree->open(bad).ok()) << bad;
  }
}

// Over a reader that takes names laxly, two entries may share a valid name:
// the tree finds the last of them, as the reader's own lookup does.
TEST(ZipTree, FindsTheLastEntryOfAName) {
  dq::io::Buffer out;
  dq::zip::Writer w(out);
  for (auto [name, data] : {std::pair{"a.txt", "first"}, {"OEBPS/b.txt", "b"}, {"./a.txt", "second"}}) {
    dq::zip::FileHeader h;
    h.Name = name;
    auto ew = w.create(h);
    ASSERT_TRUE(ew.ok());
    ASSERT_TRUE((*ew)->write(data).ok());
  }
  ASSERT_TRUE(w.close().ok());
  auto reader = dq::zip::Reader::open(dq::zip::memorySource(out.bytes()));
  ASSERT_TRUE(reader.ok()) << reader.error().message();
  // Entries count from 0 in archive order, so 2 is "./a.txt". This has to be asked before the
  // reader is moved into the tree.
  EXPECT_EQ((*reader)->lookup("a.txt"), 2);
  kepub::ZipTree tree(std::move(reader).value());
  auto r = tree.open("a.txt");
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string s;
  ASSERT_TRUE(dq::io::readAll(**r, s).ok());
  EXPECT_EQ(s, "second");
  // Six bytes is the length of "second"; "first" would give 5, so stat and open agree on the
  // entry.
  EXPECT_EQ(tree.stat("a.txt").value().size, 6u);
  // A folder and a missing file give different errors, even for a folder that has no entry stored.
  EXPECT_EQ(tree.open("OEBPS").error().message(), "open OEBPS: is a directory");
  EXPECT_EQ(tree.open("OEBPS/c.txt").error().message(), "open OEBPS/c.txt: file does not exist");
}

// A book is read strictly: a name that would unpack outside it refuses the
// whole book, and a document over the size limit is refused when opened.
TEST(ZipTree, RefusesUnsafeNamesAndOversizeDocuments) {
  for (const char* name : {"../up.txt", "/abs.txt", "OEBPS\\img.png"}) {
    dq::io::Buffer out;
    dq::zip::Writer w(out);
    dq::zip::FileHeader h;
    h.Name = name;
    // The writer accepts such names, so the refusal comes from opening the archive.
    ASSERT_TRUE(w.create(h).ok());
    ASSERT_TRUE(w.close().ok());
    auto t = kepub::ZipTree::open(dq::zip::memorySource(out.bytes()));
    ASSERT_FALSE(t.ok()) << name;
    // The message holds the name in quoted form, so the search must quote it the same way.
    EXPECT_NE(t.error().message().find(dq::quote(name)), std::string::npos) << t.error().message();
  }

  dq::io::Buffer out;
  dq::zip::Writer w(out);
  for (const char* name : {"small.xhtml", "big.xhtml"}) {
    dq::zip::FileHeader h;
    h.Name = name;
    h.Method = dq::zip::Deflate;
    auto ew = w.create(h);
    ASSERT_TRUE(ew.ok());
    // The two files sit on either side of the limit of 1000. Since name is a plain pointer, one
    // side is made a std::string to compare the letters and not the addresses.
    ASSERT_TRUE((*ew)->write(std::string(name == std::string("big.xhtml") ? 1001 : 1000, 'x')).ok());
  }
  ASSERT_TRUE(w.close().ok());
  auto t = kepub::ZipTree::open(dq::zip::memorySource(out.bytes()), 1000);
  // One document over the limit doesn't stop the archive from opening. A thousand equal letters
  // deflate to a few bytes, so it's the unpacked size that counts.
  ASSERT_TRUE(t.ok()) << t.error().message();
  EXPECT_TRUE((*t)->open("small.xhtml").ok());
  EXPECT_EQ((*t)->open("big.xhtml").error().message(), R"(zip: entry "big.xhtml": 1001 bytes is over the limit of 1000)");
}

// The folder map holds each element once, however deep the names go.
TEST(ZipTree, NamesNestedThousandsDeep) {
  std::string deep;
  // This makes a name of about 64000 bytes, near the 65535 that a zip name can have. Full paths
  // kept for all 32000 folders would add up to 32000 * 32000, over a billion bytes.
  for (int i = 0; i < 32000; ++i) deep += "a/";
  auto tree = treeOf({{deep + "x.txt", "deep"}, {deep + "b/y.txt", "y"}});
  // The last slash is cut off because readDir refuses a path that ends in one.
  EXPECT_EQ(names(tree->readDir(deep.substr(0, deep.size() - 1)).value()), (std::vector<std::string>{"b/", "x.txt"}));
  EXPECT_EQ(names(tree->readDir("a/a").value()), std::vector<std::string>{"a/"});
  auto r = tree->open(deep + "x.txt");
  ASSERT_TRUE(r.ok()) << r.error().message();
  std::string s;
  ASSERT_TRUE(dq::io::readAll(**r, s).ok());
  EXPECT_EQ(s, "deep");
}

// An NTFS time block can name an instant far outside what nanoseconds since
// 1970 hold; stat pins it at the nearest end rather than overflowing.
TEST(ZipTree, StatPinsTimesBeyondTheNanosecondRange) {
  // Appends the lowest bytes of v, low byte first, as zip fields are stored: 0x000A in two bytes
  // becomes 0A 00.
  auto le = [](std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
  // The first row is an ordinary time: 11644473600 seconds lie between 1601 and 1970, and the
  // extra 1234 ticks of 100 ns come out as 123400 ns. The other two are the ends of the 64-bit
  // range, which must come back unchanged.
  const struct {
    std::int64_t ticks;  // 100 ns since 1601
    std::int64_t want;
  } cases[] = {
      {(1600000000 + 11644473600) * 10000000 + 1234, 1600000000 * 1000000000ll + 123400},
      {max, max},
      {min, min},
  };
  for (const auto& c : cases) {
    std::string extra;
    // The block has a two-byte id and a length of 32, which covers 4 reserved bytes, a tag and its
    // size of 2 bytes each, and 24 bytes for three times. The lengths must agree with what
    // follows.
    le(extra, 0x000A, 2);
    le(extra, 32, 2);
    le(extra, 0, 4);
    le(extra, 1, 2);
    le(extra, 24, 2);
    // The cast keeps the bit pattern, so negative ticks are stored as they are. All three times
    // get the same value.
    for (int i = 0; i < 3; ++i) le(extra, static_cast<std::uint64_t>(c.ticks), 8);
    dq::io::Buffer out;
    dq::zip::Writer w(out);
    dq::zip::FileHeader h;
    h.Name = "a.txt";
    h.Extra = extra;
    ASSERT_TRUE(w.create(h).ok());
    ASSERT_TRUE(w.close().ok());
    auto tree = kepub::ZipTree::open(dq::zip::memorySource(out.bytes()));
    ASSERT_TRUE(tree.ok()) << tree.error().message();
    auto info = (*tree)->stat("a.txt");
    ASSERT_TRUE(info.ok());
    EXPECT_EQ(info->mtimeUnixNanos, c.want) << c.ticks;
  }
}

TEST(ZipTree, AFileThatIsNoArchiveFailsWithTheFormatError) {
  std::string pathText = (std::filesystem::temp_directory_path() / "dq-ziptree-XXXXXX").string();
  // mkstemp writes the chosen name over the X letters, so it needs the string's own writable
  // buffer.
  char* path = pathText.data();
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // The stream is a temporary that ends with this statement, so the text is flushed to disk before
  // the file is opened below.
  std::ofstream(path) << "not a zip archive at all, just some text";
  auto t = kepub::ZipTree::openFile(path);
  // Removed before the checks, since a failed ASSERT leaves the test at once and the file would
  // stay behind.
  std::remove(path);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error() == dq::zip::ErrFormat());
  EXPECT_EQ(t.error().message(), "zip: not a valid zip file");

  EXPECT_FALSE(kepub::ZipTree::openFile("/nonexistent/dq.epub").ok());
}

}  // namespace
