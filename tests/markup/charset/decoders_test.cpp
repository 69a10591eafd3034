/*
 * Tests the charset decoders in three ways. Index files, read through readIndex, supply the
 * expected text for the table-driven encodings: a pointer is turned into bytes, decoded, and
 * compared with the code point the index gives. Hand-made rows cover the errors, escapes and
 * cut-off sequences that an index cannot describe. The streaming tests then cut the same rows, and
 * pseudo-random bytes, into pieces and require the output of a single whole decode, feeding back
 * whatever the decoder left unconsumed.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "internal/base/quote.h"
#include "markup/charset/charset.h"
#include "tests/markup/charset/testutil.h"

namespace markup::charset {
namespace {

using testing::decodeWhole;
using testing::kFFFD;
using testing::readIndex;
using testing::utf8;

// Builds input from byte values. Unlike a string literal turned into a std::string it may hold
// zero bytes, which the UTF-16 rows need, and no hex escape can swallow the letter after it.
std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int c : b) s += static_cast<char>(c);
  return s;
}

// --- single-byte encodings --------------------------------------------------

TEST(SingleByte, EveryByteAgainstItsIndex) {
  int checked = 0;
  for (const Encoding& e : Encodings()) {
    if (e.family != Family::SingleByte) continue;
    // The two encodings share one index file; they map bytes alike.
    std::string stem = e.name == "iso-8859-8-i" ? "iso-8859-8" : std::string(e.name);
    auto index = readIndex(stem);
    ASSERT_FALSE(index.empty()) << stem;
    std::string in, want;
    for (int b = 0; b < 256; ++b) {
      in += static_cast<char>(b);
      if (b < 0x80) {
        want += static_cast<char>(b);
      } else {
        // The index counts from the first byte above ASCII, so byte 0x9F is looked up as 31. A
        // byte without an entry must decode to U+FFFD.
        auto it = index.find(static_cast<std::uint32_t>(b - 0x80));
        want += it == index.end() ? kFFFD : utf8(it->second);
      }
    }
    EXPECT_EQ(decodeWhole(e.name, in), want) << e.name;
    ++checked;
  }
  // Also catches an encoding that drops out of the table or changes family, which the loop would
  // skip without a word.
  EXPECT_EQ(checked, 28);  // every single-byte encoding of the standard
}

TEST(SingleByte, UserDefinedAndUnmapped) {
  // The upper half maps to U+F780 to U+F7FF, the byte plus 0xF700.
  EXPECT_EQ(decodeWhole("x-user-defined", bytes({'a', 0x80, 0xFF})), "a" + utf8(0xF780) + utf8(0xF7FF));
  // windows-1252 has no holes: 0x81 is U+0081.
  EXPECT_EQ(decodeWhole("windows-1252", bytes({0x80, 0x81, 0x9F})), utf8(0x20AC) + utf8(0x81) + utf8(0x178));
  // windows-874 leaves 0xDB unmapped.
  EXPECT_EQ(decodeWhole("windows-874", bytes({0xDB, 'x'})), kFFFD + "x");
}

// --- double-byte encodings against their index files -------------------------

struct DoubleByte {
  const char* label;
  const char* index;
  // Bytes of a pointer; empty when the encoding cannot express it.
  std::function<std::string(std::uint32_t)> encode;
};

// Both values must fit in a byte, since the cast keeps only the low eight bits.
std::string pair(unsigned lead, unsigned trail) {
  return std::string{static_cast<char>(lead), static_cast<char>(trail)};
}

// Each encode function is the inverse of a decoder's pointer arithmetic. The table is built on the
// first call and lives until exit, so callers may keep pointers to its rows. EUC-JP has two rows:
// its JIS X 0212 characters take a 0x8F prefix and an index of their own. In its jis0208 row,
// pointers from 94 * 94 up have no bytes, as the lead would be 94 + 0xA1 = 0xFF.
const std::vector<DoubleByte>& doubleBytes() {
  static const std::vector<DoubleByte> v = {
      {"shift_jis", "jis0208",
       [](std::uint32_t p) {
         // Each lead byte covers 188 pointers. Leads jump from 0x9F to 0xE0, over the half-width
         // katakana, and trails skip 0x7F. Pointer 283 gives lead 1 and trail 95, hence 0x82 0xA0,
         // which is U+3042.
         unsigned lead = p / 188, trail = p % 188;
         // 8836 is 47 * 188 and 10715 is 57 * 188 - 1, so these are exactly the pointers of leads
         // 0xF0 to 0xF9.
         if (p >= 8836 && p <= 10715) return std::string();  // private use area instead
         return pair(lead + (lead < 0x1F ? 0x81 : 0xC1), trail + (trail < 0x3F ? 0x40 : 0x41));
       }},
      {"euc-jp", "jis0208",
       [](std::uint32_t p) { return p < 94 * 94 ? pair(p / 94 + 0xA1, p % 94 + 0xA1) : std::string(); }},
      {"euc-jp", "jis0212",
       [](std::uint32_t p) { return "\x8F" + pair(p / 94 + 0xA1, p % 94 + 0xA1); }},
      {"euc-kr", "euc-kr", [](std::uint32_t p) { return pair(p / 190 + 0x81, p % 190 + 0x41); }},
      {"gb18030", "gb18030",
       [](std::uint32_t p) {
         // Trails 0 to 62 become 0x40 to 0x7E and 63 to 189 become 0x80 to 0xFE, leaving out 0x7F.
         unsigned trail = p % 190;
         return pair(p / 190 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x41));
       }},
      {"gbk", "gb18030",
       [](std::uint32_t p) {
         unsigned trail = p % 190;
         return pair(p / 190 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x41));
       }},
      {"big5", "big5",
       [](std::uint32_t p) {
         // 157 trails per lead: 0 to 62 become 0x40 to 0x7E, 63 to 156 become 0xA1 to 0xFE.
         // Pointer 5495 is 35 * 157, so it gives 0xA4 0x40, which is U+4E00.
         unsigned trail = p % 157;
         return pair(p / 157 + 0x81, trail + (trail < 0x3F ? 0x40 : 0x62));
       }},
  };
  return v;
}

TEST(DoubleByte, EveryPointerOfTheIndex) {
  for (const DoubleByte& db : doubleBytes()) {
    auto index = readIndex(db.index);
    // An index that was not found or not parsed would otherwise let the loop pass with nothing
    // compared.
    ASSERT_GT(index.size(), 1000u) << db.index;
    // One decoder serves the whole index, so the test also relies on a decode flagged as last
    // leaving no state behind for the next one.
    auto d = Lookup(db.label)->newDecoder();
    std::size_t mismatches = 0;
    for (const auto& [pointer, cp] : index) {
      std::string in = db.encode(pointer);
      if (in.empty()) continue;
      std::string out;
      d->decode(in, true, out);
      // The index holds one code point per pointer, so the two-character results of Big5 have to
      // be written out below. Pointer 1133 is 7 * 157 + 34, the bytes 0x88 0x62.
      std::string want = utf8(cp);
      if (std::string_view(db.label) == "big5") {
        // Four pointers decode to a letter and a combining mark.
        if (pointer == 1133) want = utf8(0xCA) + utf8(0x304);
        if (pointer == 1135) want = utf8(0xCA) + utf8(0x30C);
        if (pointer == 1164) want = utf8(0xEA) + utf8(0x304);
        if (pointer == 1166) want = utf8(0xEA) + utf8(0x30C);
      }
      // The count goes up only on a mismatch, so at most five are reported for each row and a
      // broken table does not flood the log.
      if (out != want && mismatches++ < 5)
        ADD_FAILURE() << db.label << " pointer " << pointer << ": " << dq::quote(out) << " want "
                      << dq::quote(want);
    }
  }
}

// Every pair of a lead byte and a second byte that the index does not map:
// one U+FFFD, and an ASCII second byte is read again on its own.
TEST(DoubleByte, UnmappedPairsKeepAsciiSecondBytes) {
  struct Case {
    const char* label;
    const char* index;
    // Inclusive ranges of lead bytes.
    std::vector<std::pair<int, int>> leads;
    bool digitsStartFourBytes;  // gb18030: a digit second byte opens a four-byte sequence
  };
  const Case cases[] = {
      {"shift_jis", "jis0208", {{0x81, 0x9F}, {0xE0, 0xFC}}, false},
      {"euc-jp", "jis0208", {{0xA1, 0xFE}}, false},
      {"euc-kr", "euc-kr", {{0x81, 0xFE}}, false},
      {"gb18030", "gb18030", {{0x81, 0xFE}}, true},
      {"big5", "big5", {{0x81, 0xFE}}, false},
  };
  for (const Case& c : cases) {
    const DoubleByte* db = nullptr;
    // The label alone is not enough, as euc-jp is listed once for each of its two indexes.
    for (const auto& x : doubleBytes())
      if (std::string_view(x.label) == c.label && std::string_view(x.index) == c.index) db = &x;
    ASSERT_NE(db, nullptr);
    // Only the keys matter: they are the byte pairs the index does map, which the loops below
    // leave out.
    std::map<std::string, char32_t> mapped;
    for (const auto& [pointer, cp] : readIndex(c.index)) {
      std::string in = db->encode(pointer);
      if (!in.empty()) mapped[in] = cp;
    }
    auto d = Lookup(c.label)->newDecoder();
    std::size_t checked = 0, mismatches = 0;
    for (const auto& [lo, hi] : c.leads) {
      for (int lead = lo; lead <= hi; ++lead) {
        for (int trail = 0; trail < 256; ++trail) {
          std::string in = pair(lead, trail);
          if (mapped.count(in)) continue;
          // With a digit the pair is an unfinished four-byte sequence: 0x81 0x30 at the end of
          // input gives a single U+FFFD and no "0" after it, unlike the result expected below.
          if (c.digitsStartFourBytes && trail >= 0x30 && trail <= 0x39) continue;
          std::string_view label = c.label;
          // These pairs decode although the index side has no bytes for them, because encode
          // returns an empty string for their pointers. Other second bytes after the same leads,
          // such as 0x7F, are still tested.
          if (label == "shift_jis" && lead >= 0xF0 && lead <= 0xF9 &&
              ((trail >= 0x40 && trail <= 0x7E) || (trail >= 0x80 && trail <= 0xFC)))
            continue;  // private use area
          if (label == "big5" && lead == 0x88 && (trail == 0x62 || trail == 0x64 || trail == 0xA3 || trail == 0xA5))
            continue;  // letter with a combining mark
          // A second byte from 0x80 up is consumed together with the lead. For gb18030, 0x81 0x7F
          // gives U+FFFD and then 0x7F, but 0x81 0xFF gives U+FFFD alone.
          std::string want = kFFFD;
          if (trail < 0x80) want += static_cast<char>(trail);
          std::string out;
          d->decode(in, true, out);
          ++checked;
          if (out != want && mismatches++ < 5)
            ADD_FAILURE() << c.label << " " << dq::quote(in) << ": " << dq::quote(out) << " want "
                          << dq::quote(want);
        }
      }
    }
    // Guards against skip conditions so wide that hardly a pair is left to test.
    EXPECT_GT(checked, 1000u) << c.label;
  }
}

TEST(Iso2022Jp, EveryJis0208PointerInTheDoubleByteState) {
  // The escape selects the double-byte state once and the whole index follows as one input, so the
  // state has to hold from one character to the next.
  std::string in = "\x1B$B", want;
  for (const auto& [pointer, cp] : readIndex("jis0208")) {
    // Row 94 would need the lead 94 + 0x21 = 0x7F, beyond the last valid lead 0x7E.
    if (pointer >= 94 * 94) continue;
    in += pair(pointer / 94 + 0x21, pointer % 94 + 0x21);
    want += utf8(cp);
  }
  in += "\x1B(Bend";
  // Plain letters after the closing escape show that the decoder is back in ASCII; in the
  // double-byte state they would be read as pairs.
  want += "end";
  ASSERT_GT(want.size(), 6000u * 3);
  EXPECT_EQ(decodeWhole("iso-2022-jp", in), want);
  // Pairs the index does not map are one U+FFFD each.
  EXPECT_EQ(decodeWhole("iso-2022-jp", "\x1B$B\x22\x2F\x7E\x7E\x1B(B"), kFFFD + kFFFD);
}

// The ranges index lists only the first pointer of each range and its code point; within a range
// both rise together. Testing the two ends of each range therefore checks its start, its length
// and its offset.
TEST(Gb18030, FourByteRangesAgainstTheIndex) {
  auto ranges = readIndex("gb18030-ranges");
  ASSERT_GT(ranges.size(), 200u);
  // Writes the pointer in mixed radix: the fourth byte counts 10 values, the third 126, the second
  // 10. Pointer 7457 gives 0, 5, 115 and 7, hence 0x81 0x35 0xF4 0x37.
  auto four = [](std::uint32_t p) {
    return std::string{static_cast<char>(p / 12600 + 0x81), static_cast<char>(p / 1260 % 10 + 0x30),
                       static_cast<char>(p / 10 % 126 + 0x81), static_cast<char>(p % 10 + 0x30)};
  };
  // A range ends just before the next one starts, so the entries are needed by position and in
  // pointer order.
  std::vector<std::pair<std::uint32_t, char32_t>> v(ranges.begin(), ranges.end());
  for (std::size_t i = 0; i < v.size(); ++i) {
    auto [pointer, cp] = v[i];
    // This pointer decodes to U+E7C7 whatever its range says; it is checked among the edges below,
    // and left out again where it ends a range.
    if (pointer == 7457) continue;
    EXPECT_EQ(decodeWhole("gb18030", four(pointer)), utf8(cp)) << pointer;
    // The last pointer of each range; the ranges of the BMP end at 39419, the
    // one beyond it at 1237575.
    std::uint32_t end = i + 1 < v.size() ? v[i + 1].first - 1 : 1237575;
    // Pointers 39420 to 188999 map to nothing, so the range before the gap must not be stretched
    // to the start of the next one.
    if (pointer <= 39419 && end > 39419) end = 39419;
    if (end != 7457) {
      EXPECT_EQ(decodeWhole("gb18030", four(end)), utf8(cp + (end - pointer))) << end;
    }
  }
  // Both sides of each limit. These go through the gbk label while the loop above uses gb18030, so
  // four-byte sequences are tested under both.
  const std::pair<std::uint32_t, std::string> edges[] = {
      {7457, utf8(0xE7C7)},  {39419, utf8(0xFFFF)}, {39420, kFFFD},           {188999, kFFFD},
      {189000, utf8(0x10000)}, {1237575, utf8(0x10FFFF)}, {1237576, kFFFD},
  };
  for (const auto& [pointer, want] : edges) EXPECT_EQ(decodeWhole("gbk", four(pointer)), want) << pointer;
}

// --- hand-made sequences -------------------------------------------------------

struct Seq {
  // Input bytes, and the UTF-8 text expected when they are decoded in one call.
  const char* label;
  std::string in;
  std::string want;
};

// In UTF-8 a cut-off but valid prefix counts once, so F0 9F 98 gives one U+FFFD, while ED A0 80
// gives three because A0 may not follow ED. In the multi-byte encodings an ASCII byte that breaks
// a sequence is kept. The literal "\x1B" "a" is split because the hex escape would otherwise take
// in the a.
std::vector<Seq> sequences() {
  const std::string F = kFFFD;
  return {
      // UTF-8: maximal subparts become one U+FFFD each.
      {"utf-8", "a\xE2\x82\xAC\xF0\x9F\x98\x80", "a\xE2\x82\xAC\xF0\x9F\x98\x80"},
      {"utf-8", "\xEF\xBB\xBFx", "\xEF\xBB\xBFx"},
      {"utf-8", "\xC0\x80", F + F},
      {"utf-8", "\xC1\xBF", F + F},
      {"utf-8", "\xE0\x80\x80", F + F + F},
      {"utf-8", "\xE0\xA0", F},
      {"utf-8", "\xED\xA0\x80", F + F + F},
      {"utf-8", "\xED\x9F\xBF", utf8(0xD7FF)},
      {"utf-8", "\xF0\x8F\xBF\xBF", F + F + F + F},
      {"utf-8", "\xF4\x90\x80\x80", F + F + F + F},
      {"utf-8", "\xF4\x8F\xBF\xBF", utf8(0x10FFFF)},
      {"utf-8", "\xF0\x9F\x98", F},
      {"utf-8", "\xF0\x9F\x98z", F + "z"},
      {"utf-8", "\xF0\x9F\xE2\x82\xAC", F + "\xE2\x82\xAC"},
      {"utf-8", "\xC3", F},
      {"utf-8", "\xC3\xC3\xA9", F + "\xC3\xA9"},
      {"utf-8", "\x80\xBF\xF5\xF8\xFF", F + F + F + F + F},
      // UTF-16: a byte-order mark is an ordinary character.
      {"utf-16le", bytes({0xFF, 0xFE, 'A', 0}), utf8(0xFEFF) + "A"},
      {"utf-16be", bytes({0xFE, 0xFF, 0, 'A'}), utf8(0xFEFF) + "A"},
      {"utf-16", bytes({0x3D, 0xD8, 0x00, 0xDE}), utf8(0x1F600)},
      {"utf-16be", bytes({0xD8, 0x3D, 0xDE, 0x00}), utf8(0x1F600)},
      {"utf-16le", bytes({0x00, 0xDC, 'A', 0}), F + "A"},
      {"utf-16le", bytes({0x00, 0xD8, 'A', 0}), F + "A"},
      {"utf-16le", bytes({0x00, 0xD8, 0x00, 0xD8, 0x00, 0xDC}), F + utf8(0x10000)},
      {"utf-16le", bytes({'A', 0, 'B'}), "A" + F},
      {"utf-16le", bytes({0x00, 0xD8}), F},
      {"utf-16le", bytes({0x00, 0xD8, 'A'}), F},
      {"utf-16be", bytes({0x00}), F},
      // gb18030 and gbk: single bytes, four-byte sequences and their errors.
      {"gb18030", bytes({0x80, 0xFF, 'a'}), utf8(0x20AC) + F + "a"},
      {"gb18030", bytes({0x81, 0x30, 0x81, 0x30}), utf8(0x80)},
      {"gb18030", bytes({0x81, 0x35, 0xF4, 0x37}), utf8(0xE7C7)},
      {"gb18030", bytes({0xA3, 0xA0}), utf8(0x3000)},
      {"gbk", bytes({0x90, 0x30, 0x81, 0x30}), utf8(0x10000)},
      {"gb18030", bytes({0x81, 0x30, 'A'}), F + "0A"},
      {"gb18030", bytes({0x81, 0x30, 0x81, '@'}), F + "0" + utf8(0x4E02)},
      {"gb18030", bytes({0x81, 0x30, 0x81}), F},
      {"gb18030", bytes({0x81, 0x30}), F},
      {"gb18030", bytes({0x81}), F},
      {"gb18030", bytes({0x81, 0x7F}), F + "\x7F"},
      {"gb18030", bytes({0xFE, 0x39, 0xFE, 0x39}), F},
      // Big5.
      {"big5", bytes({0x88, 0x62, 0x88, 0x64, 0x88, 0xA3, 0x88, 0xA5}),
       utf8(0xCA) + utf8(0x304) + utf8(0xCA) + utf8(0x30C) + utf8(0xEA) + utf8(0x304) + utf8(0xEA) + utf8(0x30C)},
      {"big5", bytes({0x80, 0xFF, 0xA4}), F + F + F},
      {"big5", bytes({0xA4, 0x40}), utf8(0x4E00)},
      // EUC-JP: katakana, JIS X 0212 and their errors.
      {"euc-jp", bytes({0x8E, 0xA1, 0x8E, 0xDF}), utf8(0xFF61) + utf8(0xFF9F)},
      {"euc-jp", bytes({0x8E, 0xE0}), F},
      {"euc-jp", bytes({0x8E, 'a'}), F + "a"},
      {"euc-jp", bytes({0x8F, 0xA1, 'a'}), F + "a"},
      {"euc-jp", bytes({0x8F, 'a'}), F + "a"},
      {"euc-jp", bytes({0x8F, 0xA1}), F},
      {"euc-jp", bytes({0xA4, 0xA2}), utf8(0x3042)},
      {"euc-jp", bytes({0x80, 0xA0, 0xFF}), F + F + F},
      // Shift_JIS.
      {"shift_jis", bytes({0x80, 0xA1, 0xDF}), utf8(0x80) + utf8(0xFF61) + utf8(0xFF9F)},
      {"shift_jis", bytes({0x82, 0xA0}), utf8(0x3042)},
      {"shift_jis", bytes({0xF0, 0x40, 0xF9, 0xFC}), utf8(0xE000) + utf8(0xE000 + 10715 - 8836)},
      {"shift_jis", bytes({0x81, ' '}), F + " "},
      {"shift_jis", bytes({0xA0, 0xFD, 0xFE, 0xFF}), F + F + F + F},
      {"shift_jis", bytes({0x81}), F},
      // EUC-KR.
      {"euc-kr", bytes({0xB0, 0xA1, 0x81, 0x41}), utf8(0xAC00) + utf8(0xAC02)},
      {"euc-kr", bytes({0x80, 0xFF, 0x81, 0x40}), F + F + F + "@"},
      // ISO-2022-JP: the escapes, and what each state makes of the bytes.
      {"iso-2022-jp", "a\x1B$B\x30\x21\x24\x22\x1B(Bb", "a" + utf8(0x4E9C) + utf8(0x3042) + "b"},
      {"iso-2022-jp", "\x1B$@\x30\x21", utf8(0x4E9C)},
      {"iso-2022-jp", "\x1B(J\\~a\x1B(B\\~", utf8(0xA5) + utf8(0x203E) + "a\\~"},
      {"iso-2022-jp", "\x1B(I\x21\x5F\x60", utf8(0xFF61) + utf8(0xFF9F) + F},
      {"iso-2022-jp", "\x1B(B\x1B(Ba", F + "a"},
      {"iso-2022-jp", "\x1B(Ba\x1B(Bb", "ab"},
      {"iso-2022-jp", "\x1B$B\x30", F},
      {"iso-2022-jp", "\x1B$B\x30\x1B(Ba", F + "a"},
      {"iso-2022-jp", "\x1B$B\x30\x21\n", utf8(0x4E9C) + F},
      {"iso-2022-jp", "\x1B$B\x30\x7F", F},
      {"iso-2022-jp", "\x1B", F},
      {"iso-2022-jp", "\x1B$", F + "$"},
      {"iso-2022-jp", "\x1B(X", F + "(X"},
      {"iso-2022-jp", "\x1B" "a", F + "a"},
      {"iso-2022-jp", "\x0E\x0F\x80", F + F + F},
      {"iso-2022-jp", "\x1B$B\x1B(B", F},
      // The replacement encoding: one U+FFFD for any input.
      {"replacement", "abc\xFF", F},
      {"replacement", "", ""},
      {"iso-2022-kr", "x", F},
  };
}

// Only here are the rows held against their expected text. The streaming tests compare one decode
// with another, so output that is wrong in the same way both times passes there.
TEST(Decoders, HandMadeSequences) {
  for (const Seq& s : sequences())
    EXPECT_EQ(decodeWhole(s.label, s.in), s.want) << s.label << " " << dq::quote(s.in);
}

// --- streaming -------------------------------------------------------------------

// Decodes `in` as a caller does: each piece appended to what the decoder left
// unconsumed before, the last piece flagged as last.
std::string decodePieces(const Encoding& e, std::string_view in, const std::vector<std::size_t>& cuts,
                         std::size_t* maxPending) {
  // The cuts must be ascending offsets into the input; n cuts make n + 1 pieces. "abcd" with cuts
  // 1 and 3 is fed as "a", "bc" and "d".
  auto d = e.newDecoder();
  std::string out, pending;
  std::size_t from = 0;
  for (std::size_t k = 0; k <= cuts.size(); ++k) {
    bool last = k == cuts.size();
    std::size_t to = last ? in.size() : cuts[k];
    pending.append(in.substr(from, to - from));
    from = to;
    // The decoder reports how many bytes it used. It may leave an unfinished sequence only while
    // more input can follow, so the last call has to use everything.
    std::size_t used = d->decode(pending, last, out);
    EXPECT_LE(used, pending.size());
    if (last) {
      EXPECT_EQ(used, pending.size()) << e.name;
    }
    // What was not used stays at the front, and the next piece is appended to it.
    pending.erase(0, used);
    // Only ever raised, so a caller can gather the maximum over many calls.
    if (maxPending && pending.size() > *maxPending) *maxPending = pending.size();
  }
  return out;
}

TEST(Decoders, SplitAtEveryPositionDecodesAsWhole) {
  std::vector<Seq> inputs = sequences();
  // Longer mixed inputs, so that sequences straddle the cuts in every phase.
  for (const Seq& s : sequences()) {
    Seq twice = s;
    // The prefix shifts the sequence, the x comes right after a possibly unfinished first copy,
    // and the ending adds bytes above ASCII. The copied want still belongs to the short row; this
    // test does not read it.
    twice.in = "<p>" + s.in + "x" + s.in + "\xC3\xA9";
    inputs.push_back(twice);
  }
  for (const Seq& s : inputs) {
    const Encoding& e = *Lookup(s.label);
    const std::string whole = decodeWhole(s.label, s.in);
    std::size_t maxPending = 0;
    // Cuts at 0 and at the full size make an empty first or last piece. With the latter, the end
    // of input arrives without new bytes and must still flush a pending error.
    for (std::size_t cut = 0; cut <= s.in.size(); ++cut)
      ASSERT_EQ(decodePieces(e, s.in, {cut}, &maxPending), whole) << s.label << " " << dq::quote(s.in) << " cut " << cut;
    std::vector<std::size_t> every;
    // An empty input yields no cuts and so one empty piece, flagged as last.
    for (std::size_t i = 1; i < s.in.size(); ++i) every.push_back(i);
    ASSERT_EQ(decodePieces(e, s.in, every, &maxPending), whole) << s.label << " byte by byte " << dq::quote(s.in);
    // Nothing but a cut-off sequence is ever held back.
    EXPECT_LE(maxPending, 4u) << s.label << " " << dq::quote(s.in);
  }
}

// Arbitrary bytes, heavy in lead bytes, escapes and surrogates, through every
// decoder: cutting the input anywhere never changes the output.
TEST(Decoders, ArbitraryBytesSplitAnywhere) {
  // A linear congruential generator with a fixed seed, so a failure repeats on the next run.
  // Unsigned arithmetic wraps by definition, and the upper half is returned because the low bits
  // of such a generator repeat after short periods.
  std::uint32_t state = 12345;
  auto next = [&state] {
    state = state * 1103515245u + 12345u;
    return state >> 16;
  };
  const unsigned char favourites[] = {0x1B, '$', '(', 'B', 'J', 'I', '@', 0x21, 0x30, 0x39, 0x7E,
                                      0x80, 0x81, 0x8E, 0x8F, 0xA1, 0xD8, 0xDC, 0xE0, 0xED, 0xF0, 0xF4, 0xFE, 0xFF};
  // The generator is not seeded again for each encoding, so each gets different bytes, and a
  // change in the list of encodings changes the input of those after it.
  for (const Encoding& e : Encodings()) {
    for (int round = 0; round < 3; ++round) {
      std::string in;
      for (int i = 0; i < 160; ++i) {
        // About two bytes in three come from the favourites, the rest from the full range 0 to
        // 255. sizeof equals the number of favourites because each takes one byte.
        std::uint32_t r = next();
        in += static_cast<char>(r % 3 ? favourites[(r >> 2) % sizeof favourites] : (r >> 4) & 0xFF);
      }
      std::string whole;
      EXPECT_EQ(e.newDecoder()->decode(in, true, whole), in.size());
      // The reference is this decoder's own whole output, as random bytes have no expected text
      // written down.
      for (std::size_t cut = 0; cut <= in.size(); ++cut)
        ASSERT_EQ(decodePieces(e, in, {cut}, nullptr), whole) << e.name << " cut " << cut << " " << dq::quote(in);
      std::vector<std::size_t> every;
      for (std::size_t i = 1; i < in.size(); ++i) every.push_back(i);
      std::size_t maxPending = 0;
      ASSERT_EQ(decodePieces(e, in, every, &maxPending), whole) << e.name << " byte by byte";
      EXPECT_LE(maxPending, 4u) << e.name;
    }
  }
}

// No bytes must mean no output, even at the end of input. That matters for the replacement
// encoding, which gives one U+FFFD for any input that is not empty.
TEST(Decoders, EmptyInput) {
  for (const Encoding& e : Encodings()) {
    auto d = e.newDecoder();
    std::string out;
    EXPECT_EQ(d->decode("", false, out), 0u);
    EXPECT_EQ(d->decode("", true, out), 0u);
    EXPECT_EQ(out, "") << e.name;
  }
}

}  // namespace
}  // namespace markup::charset
