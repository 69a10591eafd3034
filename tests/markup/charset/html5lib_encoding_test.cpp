// The html5lib encoding tests, run through the whole detection with no
// content type.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "internal/base/quote.h"
#include "markup/charset/charset.h"
#include "tests/markup/charset/testutil.h"

namespace markup::charset {
namespace {

struct DatCase {
  std::string data;
  std::string encoding;
};

std::vector<DatCase> readDat(const std::string& path) {
  std::string s = testing::readFile(path);
  std::vector<DatCase> out;
  const std::string dataMark = "#data\n", encMark = "#encoding\n";
  std::size_t pos = s.find(dataMark);
  while (pos != std::string::npos) {
    std::size_t dataStart = pos + dataMark.size();
    std::size_t enc = s.find(encMark, dataStart);
    if (enc == std::string::npos) break;
    std::size_t encStart = enc + encMark.size();
    std::size_t encEnd = s.find('\n', encStart);
    DatCase c{s.substr(dataStart, enc - dataStart), s.substr(encStart, encEnd - encStart)};
    out.push_back(std::move(c));
    pos = s.find(dataMark, encEnd);
  }
  return out;
}

// Tests that do not apply to this system, by file and number, and why.
// The meta declarations of these lie beyond the first 1024 bytes, which is all
// that detection reads; they are all-ASCII or not UTF-8 up to there, so the
// system decides windows-1252 instead.
const std::set<std::pair<std::string, std::size_t>> kBeyondPreview = {
    {"tests1.dat", 47}, {"tests1.dat", 48}, {"tests1.dat", 49}, {"tests1.dat", 50},
    {"tests1.dat", 51}, {"tests1.dat", 52}, {"tests1.dat", 53},
};
// chardet/test_big5.txt expects Big5 to be guessed from the statistics of its
// bytes; this system has no statistical detection (it has no #data form).

TEST(Html5libEncoding, Prescan) {
  const std::string dir = DQ_SOURCE_DIR "/tests/data/html5lib-tests/encoding/";
  std::size_t ran = 0;
  for (const char* file : {"tests1.dat", "tests2.dat", "test-yahoo-jp.dat"}) {
    std::vector<DatCase> cases = readDat(dir + file);
    ASSERT_FALSE(cases.empty()) << file;
    for (std::size_t i = 0; i < cases.size(); ++i) {
      const DatCase& c = cases[i];
      Detection d = DetermineEncoding(c.data, "");
      std::string what = std::string(file) + " #" + std::to_string(i) + " " + dq::quote(c.data.substr(0, 100));
      if (kBeyondPreview.count({file, i})) {
        ASSERT_GT(c.data.size(), 1024u) << what;
        EXPECT_EQ(d.name, "windows-1252") << what;
        continue;
      }
      const Encoding* want = Lookup(c.encoding);
      ASSERT_NE(want, nullptr) << what << " expects " << c.encoding;
      EXPECT_EQ(d.name, want->name) << what;
      ++ran;
    }
  }
  EXPECT_GT(ran, 70u);
}

}  // namespace
}  // namespace markup::charset
