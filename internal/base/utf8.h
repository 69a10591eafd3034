// UTF-8 as every module reads and writes it: validity as the Encoding
// Standard defines it (no overlong forms, no surrogates, nothing above
// U+10FFFF), decoding strict or with U+FFFD for a bad byte, and encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace dq::utf8 {

inline constexpr char32_t kRuneError = 0xFFFD;

// What a lead byte asks of the bytes after it.
struct Lead {
  unsigned char need;          // continuation bytes; 0 for ASCII, 0xFF for an invalid lead
  unsigned char lower, upper;  // bounds of the first continuation byte
};

inline Lead lead(unsigned char b) {
  if (b < 0x80) return {0, 0, 0};
  if (b >= 0xC2 && b <= 0xDF) return {1, 0x80, 0xBF};
  if (b >= 0xE0 && b <= 0xEF) return {2, static_cast<unsigned char>(b == 0xE0 ? 0xA0 : 0x80),
                                      static_cast<unsigned char>(b == 0xED ? 0x9F : 0xBF)};
  if (b >= 0xF0 && b <= 0xF4) return {3, static_cast<unsigned char>(b == 0xF0 ? 0x90 : 0x80),
                                      static_cast<unsigned char>(b == 0xF4 ? 0x8F : 0xBF)};
  return {0xFF, 0, 0};
}

// Length of the run of ASCII bytes at s[0..n), eight bytes at a time.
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
inline std::size_t validPrefix(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  while (i < n) {
    if (s[i] < 0x80) {
      i += asciiRun(s + i, n - i);
      continue;
    }
    Lead l = lead(s[i]);
    if (l.need == 0xFF || n - i <= l.need) break;
    if (s[i + 1] < l.lower || s[i + 1] > l.upper) break;
    if (l.need >= 2 && (s[i + 2] & 0xC0) != 0x80) break;
    if (l.need == 3 && (s[i + 3] & 0xC0) != 0x80) break;
    i += l.need + 1u;
  }
  return i;
}

inline bool valid(std::string_view s) {
  return validPrefix(reinterpret_cast<const unsigned char*>(s.data()), s.size()) == s.size();
}

// Decodes the sequence at s[i] into r; returns its length, or 0 when the bytes
// there form no valid sequence.
inline std::size_t decodeStrict(std::string_view s, std::size_t i, char32_t& r) {
  const auto* p = reinterpret_cast<const unsigned char*>(s.data()) + i;
  std::size_t n = s.size() - i;
  Lead l = lead(p[0]);
  if (l.need == 0) {
    r = p[0];
    return 1;
  }
  if (l.need == 0xFF || n <= l.need || p[1] < l.lower || p[1] > l.upper) return 0;
  char32_t v = p[0] & (0x7F >> (l.need + 1));
  for (std::size_t k = 1; k <= l.need; ++k) {
    if ((p[k] & 0xC0) != 0x80) return 0;
    v = v << 6 | (p[k] & 0x3F);
  }
  r = v;
  return l.need + 1u;
}

struct Rune {
  char32_t r;
  std::size_t width;  // at least 1
};

// Decodes the character at s[i] (i < s.size()), a byte that begins no valid
// sequence giving U+FFFD of width one.
inline Rune decode(std::string_view s, std::size_t i) {
  char32_t r;
  std::size_t n = decodeStrict(s, i, r);
  return n ? Rune{r, n} : Rune{kRuneError, 1};
}

// Writes the encoding of c (a scalar value) at p; returns the end.
inline char* encode(char* p, char32_t c) {
  if (c < 0x80) {
    *p++ = static_cast<char>(c);
  } else if (c < 0x800) {
    *p++ = static_cast<char>(0xC0 | c >> 6);
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    *p++ = static_cast<char>(0xE0 | c >> 12);
    *p++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  } else {
    *p++ = static_cast<char>(0xF0 | c >> 18);
    *p++ = static_cast<char>(0x80 | (c >> 12 & 0x3F));
    *p++ = static_cast<char>(0x80 | (c >> 6 & 0x3F));
    *p++ = static_cast<char>(0x80 | (c & 0x3F));
  }
  return p;
}

inline void append(std::string& out, char32_t c) {
  char b[4];
  out.append(b, static_cast<std::size_t>(encode(b, c) - b));
}

}  // namespace dq::utf8
