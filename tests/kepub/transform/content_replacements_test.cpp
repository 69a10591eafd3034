/*
 * Runs find-and-replace pairs over text that arrives in pieces and checks that the pieces leave no
 * trace in the result. The reference applies pair after pair to the whole string in memory; the
 * other path feeds the same text to the streaming writer in chunks of several sizes, closes it and
 * reads the buffer back. Further tests pin down what waits between writes, how an error of the
 * destination comes back, and the counts and outcomes of byteReplacer when it is called directly.
 */
#include <gtest/gtest.h>

#include "kepub/transform/content_steps.h"

namespace kepub {
namespace {

// Every occurrence replaced, left to right, pair after pair.
std::string naive(std::string s, const std::vector<std::string>& find, const std::vector<std::string>& replace) {
  for (std::size_t i = 0; i < find.size(); ++i) {
    // find("") would match at from itself and the step past it would be zero bytes, so the loop
    // would never end.
    if (find[i].empty()) continue;
    std::string out;
    std::size_t from = 0;
    // The search resumes behind the match in s, so replaced text is not searched again by the same
    // pair: "aaaa" with aa to a matches at 0 and 2 and gives "aa".
    for (std::size_t at; (at = s.find(find[i], from)) != std::string::npos; from = at + find[i].size()) {
      out.append(s, from, at - from);
      out += replace[i];
    }
    out.append(s, from);
    s = out;
  }
  return s;
}

// Writes input in pieces of the given size and closes.
std::string through(const std::string& input, std::size_t piece, const std::vector<std::string>& find,
                    const std::vector<std::string>& replace) {
  dq::io::Buffer out;
  auto w = transformContentReplacements(out, find, replace);
  for (std::size_t i = 0; i < input.size(); i += piece) EXPECT_TRUE(w->write(std::string_view(input).substr(i, piece)).ok());
  // Closing pushes out the tail held back as a possible start of a match; without it "a colo"
  // would come out short.
  EXPECT_TRUE(w->close().ok());
  return out.bytes();
}

TEST(Replacements, Streams) {
  // With 4093 bytes in front, "colour" takes offsets 4093 to 4098 and so lies across offset 4096.
  std::string big(4093, 'x');
  struct Row {
    const char* name;
    std::string input;
    std::vector<std::string> find, replace;
    std::string want;
  };
  std::vector<Row> rows = {
      {"across a 4096-byte boundary", big + "colour" + big, {"colour"}, {"color"}, big + "color" + big},
      {"held back at the end", "a colo", {"colour"}, {"color"}, "a colo"},
      {"chained", "x1 x2 <span class=\"koboSpan\">", {"x1", "x2", "koboSpan"}, {"x2", "x3", "k"},
       "x3 x3 <span class=\"k\">"},
      {"empty entries left out", "abc", {"", "b"}, {"zzz", "B"}, "aBc"},
      {"only empty entries", "abc", {"", ""}, {"1", "2"}, "abc"},
      {"no pairs", "abc", {}, {}, "abc"},
      {"no overlap, left to right", "aaaa", {"aa"}, {"a"}, "aa"},
      {"deleting", "a--b--", {"--"}, {""}, "ab"},
      {"growing past the destination", std::string(5000, 'q'), {"q"}, {"QQ"}, std::string(10000, 'Q')},
      {"replacement longer than a buffer", "<x>", {"x"}, {std::string(10000, 'r')}, "<" + std::string(10000, 'r') + ">"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(naive(r.input, r.find, r.replace), r.want);
    for (std::size_t piece : {std::size_t(1), std::size_t(3), std::size_t(4096), std::size_t(1) << 20}) {
      EXPECT_EQ(through(r.input, piece, r.find, r.replace), r.want) << "pieces of " << piece;
    }
  }
}

TEST(Replacements, HoldsBackOnlyWhatCouldStartAMatch) {
  dq::io::Buffer out;
  auto w = transformContentReplacements(out, {"colour"}, {"color"});
  ASSERT_TRUE(w->write("the colou").ok());
  // At most one byte less than the find has to wait, here 6 - 1 = 5, which is "colou".
  EXPECT_EQ(out.bytes(), "the ");
  ASSERT_TRUE(w->write("r is").ok());
  EXPECT_EQ(out.bytes(), "the color");  // the last five bytes wait for what follows
  ASSERT_TRUE(w->close().ok());
  EXPECT_EQ(out.bytes(), "the color is");
}

TEST(Replacements, ReportsTheWritersError) {
  struct Failing : dq::io::Writer {
    dq::Error failure{"disk full"};
    dq::Error write(std::string_view) override { return failure; }
  } failing;
  auto w = transformContentReplacements(failing, {"a"}, {"b"});
  EXPECT_TRUE(w->write("xaxax").is(failing.failure));
}

TEST(ByteReplacer, Contract) {
  using O = TransformOutcome;
  // nDst and nSrc count finished work only, while written may look further. For "cab" with room
  // for 3, "c" is copied, then "XYZ" finds only 2 bytes left: "XY" lands in dst, but both counts
  // stay 1, so a caller going on from nSrc meets "ab" again.
  struct Row {
    const char* name;
    std::string src;
    std::size_t dstLen;
    bool atEOF;
    std::size_t nDst, nSrc;
    O outcome;
    std::string written;
  };
  // Find "ab", Replace "XYZ".
  std::vector<Row> rows = {
      {"done at the end", "cabd", 10, true, 5, 4, O::Done, "cXYZd"},
      {"short source keeps a possible start", "cda", 10, false, 2, 2, O::ShortSrc, "cd"},
      {"nothing may pass", "a", 10, false, 0, 0, O::ShortSrc, ""},
      {"short destination before a match", "cdeab", 2, true, 2, 2, O::ShortDst, "cd"},
      {"replacement partly fitting is not counted", "cab", 3, true, 1, 1, O::ShortDst, "cXY"},
      {"short destination without a match", "cdef", 2, true, 2, 2, O::ShortDst, "cd"},
      {"short destination while more is to come", "cdef", 2, false, 2, 2, O::ShortDst, "cd"},
  };
  byteReplacer r{"ab", "XYZ"};
  r.reset();
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    std::string dst(row.dstLen, '\0');
    TransformResult res = r.transform(dst.data(), dst.size(), row.src.data(), row.src.size(), row.atEOF);
    EXPECT_EQ(res.nDst, row.nDst);
    EXPECT_EQ(res.nSrc, row.nSrc);
    EXPECT_EQ(res.outcome, row.outcome);
    EXPECT_EQ(dst.substr(0, row.written.size()), row.written);
  }
}

TEST(ByteReplacer, ProgrammingErrors) {
  char d[4];
  byteReplacer empty{"", "x"};
  // The streaming writer leaves empty finds out, but a byteReplacer given one directly ends the
  // process.
  EXPECT_DEATH(empty.transform(d, sizeof d, "ab", 2, true), "find length must not be zero");
  dq::io::Buffer out;
  EXPECT_DEATH(transformContentReplacements(out, {"a"}, {}), "find and replace must be the same length");
}

}  // namespace
}  // namespace kepub
