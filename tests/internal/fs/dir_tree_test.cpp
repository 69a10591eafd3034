/*
 * Checks that a DirTree serves the folders and regular files below a folder on the real disk, and
 * refuses links, pipes and names that lead out. For its tests the fixture builds a new temporary
 * folder with a small book in it, a second folder outside the book, links leading both ways and a
 * named pipe. The tests then list, open and stat by slash-separated names relative to the book
 * folder.
 */
#include "internal/fs/dir_tree.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace {

namespace stdfs = std::filesystem;

class DirTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the six X in place, so it needs a writable string, and
    // tmpl holds the real path only after the call.
    std::string tmpl = (stdfs::temp_directory_path() / "dq-dirtree-XXXXXX").string();
    ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    outside_ = root_ + "-outside";
    stdfs::create_directories(root_ + "/book/OEBPS/Text");
    stdfs::create_directories(outside_);
    write(root_ + "/book/mimetype", "application/epub+zip");
    write(root_ + "/book/OEBPS/b.xhtml", "bee");
    // Differs from b.xhtml in case alone, so the two are separate files only where the file system
    // minds case.
    write(root_ + "/book/OEBPS/B.xhtml", "big bee");
    write(root_ + "/book/OEBPS/Text/a.xhtml", "ay");
    write(outside_ + "/secret", "secret");
    stdfs::create_symlink(outside_ + "/secret", root_ + "/book/OEBPS/link-out");
    stdfs::create_symlink(outside_, root_ + "/book/dir-out");
    // Its target lies inside the tree, which shows that a link is refused for being a link and not
    // just for leading out.
    stdfs::create_symlink("b.xhtml", root_ + "/book/OEBPS/link-in");
    ASSERT_EQ(mkfifo((root_ + "/book/OEBPS/fifo").c_str(), 0600), 0);
    auto t = DirTreeOpen(root_ + "/book");
    ASSERT_TRUE(t.ok()) << t.error().message();
    tree_ = std::move(t).value();
  }
  void TearDown() override {
    tree_.reset();
    // remove_all deletes the links themselves and not what they point to, so outside_ needs a call
    // of its own.
    stdfs::remove_all(root_);
    stdfs::remove_all(outside_);
  }
  static dq::Result<std::unique_ptr<dq::fs::DirTree>> DirTreeOpen(const std::string& p) {
    return dq::fs::DirTree::openDir(p);
  }
  static void write(const std::string& p, const std::string& s) { std::ofstream(p, std::ios::binary) << s; }
  // Turns a failed open and a failed read alike into text that starts with "error: ", so one
  // string comparison covers content and failure.
  std::string read(std::string_view name) {
    auto r = tree_->open(name);
    if (!r) return "error: " + r.error().message();
    std::string out;
    dq::Error e = dq::io::readAll(**r, out);
    return e ? "error: " + e.message() : out;
  }

  std::string root_, outside_;
  std::unique_ptr<dq::fs::DirTree> tree_;
};

TEST_F(DirTreeTest, ListsFoldersAndRegularFilesInByteOrder) {
  auto top = tree_->readDir(".");
  ASSERT_TRUE(top.ok());
  ASSERT_EQ(top->size(), 2u);  // the link to a folder outside is left out
  EXPECT_EQ((*top)[0].name, "OEBPS");
  EXPECT_TRUE((*top)[0].isDir);
  EXPECT_EQ((*top)[1].name, "mimetype");
  EXPECT_FALSE((*top)[1].isDir);

  auto oebps = tree_->readDir("OEBPS");
  ASSERT_TRUE(oebps.ok());
  std::vector<std::string> names;
  for (const auto& e : *oebps) names.push_back(e.name);
  // Upper case sorts first; links and the pipe are not listed.
  EXPECT_EQ(names, (std::vector<std::string>{"B.xhtml", "Text", "b.xhtml"}));
}

TEST_F(DirTreeTest, OpensAndStatsFiles) {
  EXPECT_EQ(read("OEBPS/Text/a.xhtml"), "ay");
  EXPECT_EQ(read("mimetype"), "application/epub+zip");
  auto info = tree_->stat("OEBPS/B.xhtml");
  ASSERT_TRUE(info.ok());
  EXPECT_EQ(info->name, "B.xhtml");
  EXPECT_EQ(info->size, 7u);
  EXPECT_FALSE(info->isDir);
  // The bound is 1.5e18 nanoseconds, so a time given in seconds, milliseconds or microseconds
  // would fall short and fail.
  EXPECT_GT(info->mtimeUnixNanos, 1500000000ll * 1000000000);
  auto dir = tree_->stat("OEBPS/Text");
  ASSERT_TRUE(dir.ok());
  EXPECT_TRUE(dir->isDir);
  EXPECT_TRUE(tree_->stat(".")->isDir);
}

TEST_F(DirTreeTest, RefusesLinksSpecialFilesAndEscapes) {
  // Each fails, and quickly: the pipe must not block the open.
  for (const char* name : {"OEBPS/link-out", "OEBPS/link-in", "dir-out/secret", "OEBPS/fifo", "../book-outside",
                           "/etc/passwd", "OEBPS/../mimetype", "OEBPS/", "", "OEBPS", "missing"}) {
    EXPECT_EQ(read(name).substr(0, 7), "error: ") << name;
  }
  EXPECT_FALSE(tree_->stat("OEBPS/link-out").ok());
  EXPECT_FALSE(tree_->stat("dir-out/secret").ok());
  EXPECT_FALSE(tree_->readDir("dir-out").ok());
  EXPECT_NE(read("missing").find("No such file"), std::string::npos);
}

TEST(DirTree, OpenFailsForAFileOrNothing) {
  EXPECT_FALSE(dq::fs::DirTree::openDir("/nonexistent-dq-folder").ok());
  EXPECT_FALSE(dq::fs::DirTree::openDir("/proc/self/status").ok());
}

}  // namespace
