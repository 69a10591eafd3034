#include "kepub/convert/zip_tree.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <limits>

namespace {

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
  EXPECT_TRUE(w.close().ok());
  auto t = kepub::ZipTree::open(dq::zip::memorySource(out.bytes()));
  EXPECT_TRUE(t.ok()) << t.error().message();
  return std::move(t).value();
}

std::vector<std::string> names(const std::vector<dq::fs::DirEntry>& list) {
  std::vector<std::string> out;
  for (const auto& e : list) out.push_back(e.name + (e.isDir ? "/" : ""));
  return out;
}

TEST(ZipTree, ShowsEntriesUnderTheirValidNames) {
  auto tree = treeOf({{"OEBPS/Text/ch1.xhtml", "one"},
                      {"OEBPS\\img.png", "png"},
                      {"/abs.txt", "abs"},
                      {"../up.txt", "up"},
                      {"empty/", ""},
                      {"OEBPS/Text/", ""}});
  EXPECT_EQ(names(tree->readDir(".").value()), (std::vector<std::string>{"OEBPS/", "abs.txt", "empty/", "up.txt"}));
  EXPECT_EQ(names(tree->readDir("OEBPS").value()), (std::vector<std::string>{"Text/", "img.png"}));
  EXPECT_EQ(names(tree->readDir("empty").value()), std::vector<std::string>{});
  EXPECT_FALSE(tree->readDir("missing").ok());

  auto file = tree->stat("OEBPS/Text/ch1.xhtml");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(file->name, "ch1.xhtml");
  EXPECT_EQ(file->size, 3u);
  EXPECT_FALSE(file->isDir);
  EXPECT_EQ(file->mtimeUnixNanos, 1600000000ll * 1000000000);
  EXPECT_TRUE(tree->stat("OEBPS").value().isDir);
  EXPECT_TRUE(tree->stat(".").value().isDir);

  for (auto [name, want] : std::vector<std::pair<const char*, const char*>>{
           {"OEBPS/img.png", "png"}, {"abs.txt", "abs"}, {"up.txt", "up"}, {"OEBPS/Text/ch1.xhtml", "one"}}) {
    auto r = tree->open(name);
    ASSERT_TRUE(r.ok()) << name << ": " << r.error().message();
    std::string s;
    ASSERT_TRUE(dq::io::readAll(**r, s).ok());
    EXPECT_EQ(s, want);
  }
  for (const char* bad : {"OEBPS", "empty", "missing.txt", "/abs.txt", "./abs.txt", "OEBPS//img.png", ""}) {
    EXPECT_FALSE(tree->open(bad).ok()) << bad;
  }
}

// An NTFS time block can name an instant far outside what nanoseconds since
// 1970 hold; stat pins it at the nearest end rather than overflowing.
TEST(ZipTree, StatPinsTimesBeyondTheNanosecondRange) {
  auto le = [](std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
  };
  const std::int64_t max = std::numeric_limits<std::int64_t>::max();
  const std::int64_t min = std::numeric_limits<std::int64_t>::min();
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
    le(extra, 0x000A, 2);
    le(extra, 32, 2);
    le(extra, 0, 4);
    le(extra, 1, 2);
    le(extra, 24, 2);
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
  char* path = pathText.data();
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  std::ofstream(path) << "not a zip archive at all, just some text";
  auto t = kepub::ZipTree::openFile(path);
  std::remove(path);
  ASSERT_FALSE(t.ok());
  EXPECT_TRUE(t.error() == dq::zip::ErrFormat());
  EXPECT_EQ(t.error().message(), "zip: not a valid zip file");

  EXPECT_FALSE(kepub::ZipTree::openFile("/nonexistent/dq.epub").ok());
}

}  // namespace
