#include "internal/base/scan.h"

#include <gtest/gtest.h>

#include <random>
#include <string>

namespace {

template <unsigned char... B>
std::size_t naive(const std::string& s, std::size_t p) {
  for (; p < s.size(); ++p) {
    const auto c = static_cast<unsigned char>(s[p]);
    if (((c == B) || ...)) return p;
  }
  return s.size();
}

// Every length up to past two 32-byte vectors and every start, over bytes
// drawn mostly from the set and its near misses (one bit off, the high bit
// flipped), which is where a word-at-a-time test would be fooled by a borrow.
template <unsigned char... B>
void checkSet(const char* what) {
  const unsigned char set[] = {B...};
  std::string alphabet = "a ";
  for (unsigned char b : set) {
    for (unsigned char near : {b, static_cast<unsigned char>(b ^ 1), static_cast<unsigned char>(b ^ 0x80),
                               static_cast<unsigned char>(b + 1), static_cast<unsigned char>(b - 1)}) {
      alphabet += static_cast<char>(near);
    }
  }
  std::mt19937 rng(12345);
  for (std::size_t len = 0; len <= 120; ++len) {
    for (int round = 0; round < 40; ++round) {
      // The text sits inside a larger string so that its end is not the
      // string's: nothing past s.size() may be taken as a match.
      std::string text(len, 'a');
      const bool sparse = round % 2 == 0;
      for (char& c : text) {
        if (!sparse || rng() % 9 == 0) c = alphabet[rng() % alphabet.size()];
      }
      const std::string whole = text + std::string(1, static_cast<char>(set[0]));
      for (std::size_t p = 0; p <= len; ++p) {
        const std::size_t want = naive<B...>(text, p);
        ASSERT_EQ((dq::scan::findAny<B...>(whole.data(), p, len)), want) << what << " len " << len << " p " << p;
        ASSERT_EQ((dq::scan::findAnyWords<B...>(whole.data(), p, len)), want) << what << " len " << len << " p " << p;
        ASSERT_EQ((dq::scan::findAnyWide<B...>(whole.data(), p, len)), want) << what << " len " << len << " p " << p;
        ASSERT_EQ((dq::scan::findAnyMixed<B...>(whole.data(), p, len)), want) << what << " len " << len << " p " << p;
        if (p == 0) {
          ASSERT_EQ((dq::scan::findAnyShort<B...>(whole.data(), len)), want) << what << " len " << len;
          ASSERT_EQ((dq::scan::hasAnyShort<B...>(whole.data(), len)), want != len) << what << " len " << len;
        }
      }
    }
  }
}

TEST(FindAny, AgreesWithAPlainLoop) {
  checkSet<'<', '&', '\r'>("markup");
  checkSet<'&', '\'', '<', '>', '"', '\r', 0xC2>("escapes");
  checkSet<'.', '!', '?'>("terminators");
  checkSet<0x00, 0x80, 0xFF, 0x7F>("edges");
  checkSet<'a'>("one byte that fills the text");
}

}  // namespace
