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

namespace detail {

// Length of the longest prefix of s[0..n) made of whole valid sequences, one
// sequence at a time: the exact answer where the fast check below finds fault.
inline std::size_t validPrefixBySequence(const unsigned char* s, std::size_t n) {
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

// The validity automaton with its transitions packed as shifts: for each byte
// a 64-bit row holds, at bit 6s, the next state (itself times six) from state
// s. A step is one table load and one shift, with no branch.
enum DfaState : unsigned { kAccept, kReject, kNeed1, kNeed2, kAfterE0, kAfterED, kNeed3, kAfterF0, kAfterF4 };
inline constexpr struct DfaTable {
  std::uint64_t row[256] = {};
  constexpr void set(int b, unsigned from, unsigned to) {
    row[b] = (row[b] & ~(std::uint64_t{63} << (6 * from))) | (std::uint64_t{6} * to << (6 * from));
  }
  constexpr DfaTable() {
    for (int b = 0; b < 256; ++b) {
      for (unsigned s = kAccept; s <= kAfterF4; ++s) set(b, s, kReject);
    }
    for (int b = 0; b < 0x80; ++b) set(b, kAccept, kAccept);
    for (int b = 0x80; b <= 0xBF; ++b) {
      set(b, kNeed1, kAccept);
      set(b, kNeed2, kNeed1);
      set(b, kNeed3, kNeed2);
    }
    for (int b = 0xA0; b <= 0xBF; ++b) set(b, kAfterE0, kNeed1);
    for (int b = 0x80; b <= 0x9F; ++b) set(b, kAfterED, kNeed1);
    for (int b = 0x90; b <= 0xBF; ++b) set(b, kAfterF0, kNeed2);
    for (int b = 0x80; b <= 0x8F; ++b) set(b, kAfterF4, kNeed2);
    for (int b = 0xC2; b <= 0xDF; ++b) set(b, kAccept, kNeed1);
    for (int b = 0xE1; b <= 0xEF; ++b) set(b, kAccept, kNeed2);
    set(0xE0, kAccept, kAfterE0);
    set(0xED, kAccept, kAfterED);
    for (int b = 0xF1; b <= 0xF3; ++b) set(b, kAccept, kNeed3);
    set(0xF0, kAccept, kAfterF0);
    set(0xF4, kAccept, kAfterF4);
  }
} kDfa{};

}  // namespace detail

// Length of the longest prefix of s[0..n) made of whole valid sequences.
// Sixteen bytes at a time: plain ASCII is skipped, anything else is run
// through the automaton, and only a block that fails is looked at again, one
// sequence at a time from the last block end that fell between sequences.
inline std::size_t validPrefix(const unsigned char* s, std::size_t n) {
  constexpr std::uint64_t kHigh = 0x8080808080808080ULL;
  std::uint64_t state = 0;  // kAccept
  std::size_t i = 0, boundary = 0;
  for (; n - i >= 16; i += 16) {
    std::uint64_t w[2];
    std::memcpy(w, s + i, 16);
    if (state == 0 && !((w[0] | w[1]) & kHigh)) {
      boundary = i + 16;
      continue;
    }
    for (int k = 0; k < 16; ++k) state = detail::kDfa.row[s[i + k]] >> (state & 63);
    state &= 63;
    if (state == 6 * detail::kReject) break;
    if (state == 0) boundary = i + 16;
  }
  if (n - i < 16) {
    for (; i < n; ++i) state = detail::kDfa.row[s[i]] >> (state & 63);
    if ((state & 63) == 0) return n;
  }
  return boundary + detail::validPrefixBySequence(s + boundary, n - boundary);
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
