/*
 * Checks Lookup and Encodings against the standard's own data: a small scanner turns
 * encodings.json into entries, and each label must resolve to the name of its entry, with both
 * tables in the same order. Two shorter tests add hand-picked pairs of label and name, and strings
 * that must not resolve.
 */
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "markup/charset/charset.h"
#include "tests/markup/charset/testutil.h"

namespace markup::charset {
namespace {

struct Entry {
  std::string name;
  std::vector<std::string> labels;
};

// The encodings and labels of the standard's encodings.json: every object
// lists its "labels" before its "name".
std::vector<Entry> readEncodingsJson() {
  std::string s = testing::readFile(testing::dataPath("encodings.json"));
  std::vector<Entry> out;
  Entry cur;
  bool inLabels = false, wantName = false;
  // Looks only for quoted strings and brackets. After each string i jumps to the closing quote, so
  // a bracket inside one is not seen; escaped quotes are not handled. A name completes the entry,
  // which is why its labels have to come first.
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == ']') inLabels = false;
    if (c != '"') continue;
    std::size_t end = s.find('"', i + 1);
    std::string str = s.substr(i + 1, end - i - 1);
    i = end;
    if (inLabels) {
      cur.labels.push_back(str);
    } else if (wantName) {
      cur.name = str;
      for (char& ch : cur.name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      out.push_back(cur);
      cur = {};
      wantName = false;
    } else if (str == "labels") {
      inLabels = true;
    } else if (str == "name") {
      wantName = true;
    }
  }
  return out;
}

TEST(Lookup, TheWholeTable) {
  std::vector<Entry> table = readEncodingsJson();
  ASSERT_EQ(table.size(), 40u);
  // Equal sizes are needed before the loop indexes both tables with the same i.
  ASSERT_EQ(Encodings().size(), table.size());
  std::size_t labels = 0;
  for (std::size_t i = 0; i < table.size(); ++i) {
    EXPECT_EQ(Encodings()[i].name, table[i].name);
    for (const std::string& label : table[i].labels) {
      ++labels;
      const Encoding* e = Lookup(label);
      ASSERT_NE(e, nullptr) << label;
      EXPECT_EQ(e->name, table[i].name) << label;
      std::string upper = label;
      for (char& ch : upper) ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
      // Comparing pointers demands the very same table entry, whatever the case or surrounding
      // whitespace.
      EXPECT_EQ(Lookup(" \t\n\f\r" + upper + "\r\n "), e) << label;
    }
  }
  // Shows that the scanner lost no labels, which the loop alone would not notice.
  EXPECT_EQ(labels, 219u);
}

TEST(Lookup, ResolvesAsTheStandardSays) {
  const std::pair<const char*, const char*> cases[] = {
      {"utf8", "utf-8"},
      {"unicode-1-1-utf-8", "utf-8"},
      {"utf-16", "utf-16le"},
      {"UTF-16LE", "utf-16le"},
      {"utf-16be", "utf-16be"},
      {"iso-8859-1", "windows-1252"},
      {"ascii", "windows-1252"},
      {"US-ASCII", "windows-1252"},
      {"latin1", "windows-1252"},
      {"sjis", "shift_jis"},
      {"gb2312", "gbk"},
      {"x-gbk", "gbk"},
      {"iso-2022-kr", "replacement"},
      {"csiso2022kr", "replacement"},
      {"visual", "iso-8859-8"},
      {"logical", "iso-8859-8-i"},
      {"x-mac-roman", "macintosh"},
  };
  for (const auto& [label, name] : cases) {
    const Encoding* e = Lookup(label);
    ASSERT_NE(e, nullptr) << label;
    EXPECT_EQ(e->name, name) << label;
  }
}

TEST(Lookup, UnknownLabels) {
  // A vertical tab is not trimmed as whitespace, and C4 B1, the dotless i, must not fold to an
  // ASCII i.
  const char* cases[] = {"", "   ", "utf-7", "utf-32", "latin-1", "utf 8", "\vutf-8", "utf-8\x01",
                         "x-user-defined-and-then-some-more-text", "\xC4\xB1so-8859-1"};
  for (const char* label : cases) EXPECT_EQ(Lookup(label), nullptr) << label;
  // The explicit length of 6 keeps the NUL in the label; as a C string it would end there and read
  // utf-8.
  EXPECT_EQ(Lookup(std::string_view("utf-8\0", 6)), nullptr);
}

}  // namespace
}  // namespace markup::charset
