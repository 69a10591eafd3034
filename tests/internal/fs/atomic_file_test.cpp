// A file appears whole under its name or not at all, and its temporary file
// never outlives it.
#include "internal/fs/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/scratch.h"

namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

std::vector<std::string> namesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class AtomicFileTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_ = dqtest::makeScratchDir("atomic-file"); }
  void TearDown() override { fs::remove_all(dir_); }
  std::string at(const std::string& name) const { return (dir_ / name).string(); }
  fs::path dir_;
};

TEST_F(AtomicFileTest, AppearsOnlyWhenCommitted) {
  std::ofstream(at("book.epub")) << "old";
  auto f = dq::fs::AtomicFile::create(at("book.epub"), ".t-");
  ASSERT_TRUE(f.ok()) << f.error().message();
  // Larger than the file's buffer and than its writeback step, so some of it
  // is on its way to the disk before the commit; no two pieces alike.
  std::string big;
  for (int i = 0; big.size() < 3 * 1024 * 1024 + 17; i++) big += std::to_string(i) + ' ';
  ASSERT_FALSE((*f)->write(big));
  EXPECT_EQ(slurp(at("book.epub")), "old");
  EXPECT_EQ(namesIn(dir_).size(), 2u);
  ASSERT_FALSE((*f)->commit());
  EXPECT_EQ(slurp(at("book.epub")), big);
  EXPECT_EQ((*f)->size(), big.size());
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"book.epub"});
}

// Writes of every size, around the buffer's and the size that goes past
// the buffer, land in order however they mix with what is buffered.
TEST_F(AtomicFileTest, WritesOfMixedSizesLandInOrder) {
  const std::size_t sizes[] = {1, 100, 16383, 16384, 5, 65535, 65536, 70000, 3, 40000, 30000, 200000, 0, 7};
  std::string all;
  auto f = dq::fs::AtomicFile::create(at("book.epub"), ".t-");
  ASSERT_TRUE(f.ok()) << f.error().message();
  for (int round = 0; round < 3; round++) {
    for (std::size_t n : sizes) {
      std::string piece;
      for (int i = 0; piece.size() < n; i++) piece += std::to_string(all.size() + piece.size()) + ',';
      piece.resize(n);
      all += piece;
      ASSERT_FALSE((*f)->write(piece)) << n;
    }
  }
  ASSERT_FALSE((*f)->commit());
  EXPECT_EQ(slurp(at("book.epub")), all);
  EXPECT_EQ((*f)->size(), all.size());
}

// Large files are synced ahead of their commit, several in turn; one
// dropped while that goes on leaves nothing, the others appear whole.
TEST_F(AtomicFileTest, LargeFilesTogetherAppearWholeOrNotAtAll) {
  std::string big;
  for (int i = 0; big.size() < 5 * 1024 * 1024; i++) big += std::to_string(i) + ' ';
  std::vector<std::unique_ptr<dq::fs::AtomicFile>> files;
  for (const char* name : {"a.epub", "b.epub", "c.epub"}) {
    auto f = dq::fs::AtomicFile::create(at(name), ".t-");
    ASSERT_TRUE(f.ok()) << f.error().message();
    files.push_back(std::move(f).value());
  }
  for (std::size_t off = 0; off < big.size(); off += 256 * 1024) {
    for (auto& f : files) ASSERT_FALSE(f->write(std::string_view(big).substr(off, 256 * 1024)));
  }
  files[1].reset();
  ASSERT_FALSE(files[0]->commit());
  ASSERT_FALSE(files[2]->commit());
  EXPECT_EQ(slurp(at("a.epub")), big);
  EXPECT_EQ(slurp(at("c.epub")), big);
  EXPECT_EQ(namesIn(dir_), (std::vector<std::string>{"a.epub", "c.epub"}));
}

TEST_F(AtomicFileTest, LeavesNothingWhenDroppedOrRefused) {
  std::ofstream(at("book.epub")) << "old";
  {
    auto f = dq::fs::AtomicFile::create(at("book.epub"), ".t-");
    ASSERT_TRUE(f.ok());
    ASSERT_FALSE((*f)->write("new"));
  }
  EXPECT_EQ(slurp(at("book.epub")), "old");
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"book.epub"});

  // Without replacing, a name already taken is left as it is.
  auto f = dq::fs::AtomicFile::create(at("book.epub"), ".t-");
  ASSERT_TRUE(f.ok());
  ASSERT_FALSE((*f)->write("new"));
  dq::Error e = (*f)->commit(/*noReplace=*/true);
  EXPECT_TRUE(e.is(dq::fs::AtomicFile::errExists())) << e.message();
  EXPECT_EQ(slurp(at("book.epub")), "old");
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"book.epub"});

  // A name the folder cannot hold fails before anything is written.
  auto tooLong = dq::fs::AtomicFile::create(at(std::string(300, 'n')), ".t-");
  ASSERT_FALSE(tooLong.ok());
  EXPECT_NE(tooLong.error().message().find("file name too long"), std::string::npos) << tooLong.error().message();
  EXPECT_EQ(namesIn(dir_), std::vector<std::string>{"book.epub"});
}

}  // namespace
