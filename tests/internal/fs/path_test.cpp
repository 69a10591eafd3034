/*
 * Runs tables of path strings through the functions that clean, split, join and check
 * slash-separated paths. The expected results follow from the text alone, so none of the paths has
 * to exist.
 */
#include "internal/fs/path.h"

#include <gtest/gtest.h>

namespace {

TEST(Path, Clean) {
  // A ".." removes the element before it, stays when a relative path has none left, and is dropped
  // at the root: "a/../../b" gives "../b" but "/../a" gives "/a".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},          {".", "."},           {"/", "/"},          {"a/b", "a/b"},     {"a//b/", "a/b"},
      {"./a/./b", "a/b"}, {"a/../b", "b"},      {"../a", "../a"},    {"a/../../b", "../b"}, {"/../a", "/a"},
      {"a/b/..", "a"},    {"a/..", "."},        {"..//../x/", "../../x"}, {"///a", "/a"},
      {"/a/b", "/a/b"},   {"a/.b/..c", "a/.b/..c"}, {"a/b/.", "a/b"}, {"/.", "/"},          {"a/", "a"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(dq::fs::clean(in), want) << '"' << in << '"';
}

TEST(Path, DirBaseJoin) {
  EXPECT_EQ(dq::fs::dir("OEBPS/content.opf"), "OEBPS");
  EXPECT_EQ(dq::fs::dir("content.opf"), ".");
  EXPECT_EQ(dq::fs::dir("a//b/c"), "a/b");
  EXPECT_EQ(dq::fs::dir("/x"), "/");
  EXPECT_EQ(dq::fs::dir("__MACOSX/"), "__MACOSX");

  EXPECT_EQ(dq::fs::base(""), ".");
  EXPECT_EQ(dq::fs::base("///"), "/");
  EXPECT_EQ(dq::fs::base("a/b//"), "b");
  EXPECT_EQ(dq::fs::base("b"), "b");

  EXPECT_EQ(dq::fs::join(".", "ch1.xhtml"), "ch1.xhtml");
  EXPECT_EQ(dq::fs::join("OEBPS", "../ch1.xhtml"), "ch1.xhtml");
  EXPECT_EQ(dq::fs::join("OEBPS", "Text/ch1.xhtml"), "OEBPS/Text/ch1.xhtml");
  EXPECT_EQ(dq::fs::join("OEBPS", ""), "OEBPS");
  // An empty first part adds no slash, or the result would be the rooted "/a/b".
  EXPECT_EQ(dq::fs::join("", "a//b"), "a/b");
  EXPECT_EQ(dq::fs::join("/", "a"), "/a");
  EXPECT_EQ(dq::fs::join("/x", "y/"), "/x/y");
  EXPECT_EQ(dq::fs::join("a/", "/b"), "a/b");
  EXPECT_EQ(dq::fs::join("a", "./b"), "a/b");
}

// Dots count only as a whole element, so "..a" and "a.." pass while "./a" and "a/." do not; "."
// alone is the one exception.
TEST(Path, ValidPath) {
  for (const char* ok : {".", "a", "a/b", "a/b.c", "..a", "a..", ".x/y"}) EXPECT_TRUE(dq::fs::validPath(ok)) << ok;
  for (const char* bad : {"", "/", "/a", "a/", "a//b", "./a", "a/.", "..", "a/../b", "../a"}) {
    EXPECT_FALSE(dq::fs::validPath(bad)) << bad;
  }
}

}  // namespace
