// A file appears whole under its name or not at all, and its temporary file
// never outlives it.
#include "internal/fs/atomic_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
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
