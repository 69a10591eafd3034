// Durations, paths and names.
#include <gtest/gtest.h>

#include "server/duration.h"
#include "server/disposition.h"
#include "server/paths.h"
#include "server/upload.h"

#include <cerrno>
#include <cstdint>

namespace dropquay {
namespace {

// Below one second a single unit is used with a fraction, so 1250 gives 1.25µs; from one second on
// the parts are h, m and s, and zero parts after the first stay, as in 1h0m0s. The smallest 64-bit
// value has no positive counterpart in its type, so its text ends in 808 where the largest ends in
// 807.
TEST(Duration, Table) {
  // Each unit builds on the one before, so every row is in nanoseconds: s is 1000000000.
  const std::int64_t us = 1000, ms = 1000 * us, s = 1000 * ms, m = 60 * s, h = 60 * m;
  struct Case {
    std::int64_t d;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {1, "1ns"},
      {850, "850ns"},
      {999, "999ns"},
      {1 * us, "1\u00b5s"},
      {1250, "1.25\u00b5s"},
      {1001, "1.001\u00b5s"},
      {999999, "999.999\u00b5s"},
      {1 * ms, "1ms"},
      {12500000, "12.5ms"},
      {1000001, "1.000001ms"},
      {999999999, "999.999999ms"},
      {1 * s, "1s"},
      {3200 * ms, "3.2s"},
      {1 * s + 1, "1.000000001s"},
      {62500 * ms, "1m2.5s"},
      {1 * m, "1m0s"},
      {1 * h, "1h0m0s"},
      {1 * h + 1 * m + 1 * s, "1h1m1s"},
      {100 * h + 2 * s + 50 * ms, "100h0m2.05s"},
      {-1500 * ms, "-1.5s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
      {INT64_MAX, "2562047h47m16.854775807s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.d), c.want) << c.d;
}

// Dot segments and doubled slashes are resolved and a leading slash is added. The trailing slash
// stays when the input ends in one, as in /web/x/../ to /web/, but /web/.. has none to keep beyond
// the root.
TEST(Paths, CleanRequestPathKeepsTrailingSlash) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "/"},
      {"/", "/"},
      {"/web/", "/web/"},
      {"/a/../b", "/b"},
      {"//x", "/x"},
      {"/./x", "/x"},
      {"/web/./", "/web/"},
      {"/web/..", "/"},
      {"/web/x/../", "/web/"},
      {"nolead", "/nolead"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanRequestPath(c.in), c.want) << c.in;
}

// The second argument of percentDecode decides whether a plus becomes a space, as in a query, or
// stays a plus, as in a path.
TEST(Paths, PercentDecodeAndQuery) {
  EXPECT_EQ(percentDecode("/a%20b%2Fc+d", false).value(), "/a b/c+d");
  EXPECT_EQ(percentDecode("a+b", true).value(), "a b");
  // The message quotes the percent sign and the two characters after it, so the y is left out.
  auto bad = percentDecode("x%zzy", false);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "invalid URL escape \"%zz\"");
  EXPECT_FALSE(percentDecode("x%4", false).ok());

  // No value means the key is absent, while an empty string means it is there without a value. The
  // first match wins, so 0 is taken before 1. An error does not exclude a value: the broken x=%zz
  // is reported and the later key still found.
  struct Case {
    const char* query;
    std::optional<std::string> want;
    const char* err;
  } cases[] = {
      {"", std::nullopt, ""},
      {"upload-converted=1", "1", ""},
      {"a=2&upload-converted=0&upload-converted=1", "0", ""},
      {"upload%2Dconverted=%31", "1", ""},
      {"upload-converted", "", ""},
      {"upload-converted=a+b", "a b", ""},
      {"x=%zz&upload-converted=1", "1", "invalid URL escape \"%zz\""},
      {"x=1;upload-converted=1", std::nullopt, "invalid semicolon separator in query"},
  };
  for (const auto& c : cases) {
    QueryValue v = queryValue(c.query, "upload-converted");
    EXPECT_EQ(v.value, c.want) << c.query;
    EXPECT_EQ(v.err.message(), c.err) << c.query;
  }
}

// The last path component is kept, and each separator or quote that remains in it becomes an
// underscore, so C:\me\b.epub gives C__me_b.epub. Each .epub in a name turns into .kepub.epub,
// which is why a.epub.epub grows twice.
TEST(Paths, StoredAndKepubNames) {
  struct Case {
    const char* name;
    const char* stored;  // empty: refused
    const char* kepub;
  } cases[] = {
      {"book.epub", "/up/book.epub", "/up/book.kepub.epub"},
      {"dir/sub/book.epub", "/up/book.epub", "/up/book.kepub.epub"},
      {"a.epub.epub", "/up/a.epub.epub", "/up/a.kepub.epub.kepub.epub"},
      {"100%.epub", "/up/100%.epub", "/up/100%.kepub.epub"},
      {"/abs/b.epub", "/up/b.epub", "/up/b.kepub.epub"},
      {"folder///", "/up/folder", "/up/folder"},
      {"C:\\me\\b.epub", "/up/C__me_b.epub", "/up/C__me_b.kepub.epub"},
      {"say \"hi\".epub", "/up/say _hi_.epub", "/up/say _hi_.kepub.epub"},
      {"...", "", ""},
      {".dropquay-x.epub", "", ""},
      {"notes.txt", "/up/notes.txt", "/up/notes.txt"},
      {".", "", ""},
      {"..", "", ""},
      {"x/..", "", ""},
      {"/", "", ""},
      {"///", "", ""},
  };
  for (const auto& c : cases) {
    auto stored = storedPathFor("/up", c.name);
    if (*c.stored == '\0') {
      EXPECT_FALSE(stored.ok()) << c.name;
      continue;
    }
    ASSERT_TRUE(stored.ok()) << c.name;
    EXPECT_EQ(*stored, c.stored);
    EXPECT_EQ(kepubPathFor(*stored), c.kepub);
  }
  // The explicit length of 8 carries the NUL into the view; without it the name would end after
  // the a.
  auto nul = storedPathFor("/up", std::string_view("a\0b.epub", 8));
  ASSERT_TRUE(nul.ok());
  EXPECT_EQ(*nul, "/up/a_b.epub");
  // Only the file name is renamed, never the folder.
  EXPECT_EQ(kepubPathFor("shelf.epub/b.epub"), "shelf.epub/b.kepub.epub");
}

TEST(Disposition, Parse) {
  auto d = parseDisposition("Form-Data; Name=\"a b\\\"c\"; x=1;");
  ASSERT_TRUE(d.ok()) << d.error().message();
  EXPECT_EQ(d->type, "form-data");
  EXPECT_EQ(d->params.at("name"), "a b\"c");
  EXPECT_EQ(d->params.at("x"), "1");

  // A backslash before an ordinary character stays: Windows paths survive.
  auto cd = parseDisposition(R"(form-data; name="f"; filename="C:\dir\q\"x\".epub")");
  ASSERT_TRUE(cd.ok());
  EXPECT_EQ(cd->params.at("filename"), R"(C:\dir\q"x".epub)");
  EXPECT_EQ(parseDisposition("form-data; filename=\"\xc3\xa9t\xc3\xa9.epub\"")->params.at("filename"),
            "\xc3\xa9t\xc3\xa9.epub");

  // The second name differs from the first in case alone and still counts as a repeat.
  for (const char* bad : {"", "form data", "form-data; name", "form-data; name=", "form-data; name=\"open",
                          "form-data; name=1; NAME=2", "form-data; name=a b"}) {
    EXPECT_FALSE(parseDisposition(bad).ok()) << bad;
  }
}

}  // namespace
}  // namespace dropquay
