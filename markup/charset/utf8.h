// UTF-8 validity as the Encoding Standard defines it (no overlong forms, no
// surrogates, nothing above U+10FFFF), shared by the decoder and detection.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace markup::charset::detail {

// What a lead byte asks of the bytes after it.
struct Utf8Lead {
  unsigned char need;          // continuation bytes; 0 for ASCII, 0xFF for an invalid lead
  unsigned char lower, upper;  // bounds of the first continuation byte
};

inline Utf8Lead utf8Lead(unsigned char b) {
  if (b < 0x80) return {0, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b >= 0xE0 && b <= 0xEF) return {2, static_cast<unsigned char>(b == 0xE0 ? 0xA0 : 0x80),
                                      static_cast<unsigned char>(b == 0xED ? 0x9F : 0xBF)};
  if (b >= 0xF0 && b <= 0xF4) return {3, static_cast<unsigned char>(b == 0xF0 ? 0x90 : 0x80),
                                      static_cast<unsigned char>(b == 0xF4 ? 0x8F : 0xBF)};
  return {0xFF, 0, 0};
}

// Length of the run of ASCII bytes at s[0..n).
inline std::size_t asciiRun(const unsigned char* s, std::size_t n) {
  std::size_t j = 0;
  while (j + 8 <= n) {
    std::uint64_t w;
    std::memcpy(&w, s + j, 8);
    if (w & 0x8080808080808080ULL) break;
    j += 8;
  }
  while (j < n && s[j] < 0x80) ++j;
  return j;
}

// Length of the longest prefix of s[0..n) made of whole valid sequences.
inline std::size_t validUtf8Prefix(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      i += asciiRun(s + i, n - i);
      continue;
    }
    Utf8Lead l = utf8Lead(s[i]);
    if (l.need == 0xFF || n - i <= l.need) break;
    if (s[i + 1] < l.lower || s[i + 1] > l.upper) break;
    if (l.need >= 2 && (s[i + 2] & 0xC0) != 0x80) break;
    if (l.need == 3 && (s[i + 3] & 0xC0) != 0x80) break;
    i += l.need + 1u;
  }
  return i;
}

// The bytes less a multi-byte sequence that starts within the last three, as
// the UTF-8 guess cuts a preview that may end inside a character.
inline std::string_view cutPartialSequence(std::string_view s) {
  for (std::size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    unsigned char b = static_cast<unsigned char>(s[s.size() - back]);
    if (b < 0x80) break;
    if (b >= 0xC0) return s.substr(0, s.size() - back);
  }
  return s;
}

}  // namespace markup::charset::detail
