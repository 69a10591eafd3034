// UTF-8 as every module reads and writes it: validity as the Encoding
// Standard defines it (no overlong forms, no surrogates, nothing above
// U+10FFFF), decoding strict or with U+FFFD for a bad byte, and encoding.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#include <tmmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#endif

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

// Sixteen bytes at a time: plain ASCII is skipped, anything else is run
// through the automaton, and only a block that fails is looked at again, one
// sequence at a time from the last block end that fell between sequences.
inline std::size_t validPrefixDfa(const unsigned char* s, std::size_t n) {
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
    for (int k = 0; k < 16; ++k) state = kDfa.row[s[i + k]] >> (state & 63);
    state &= 63;
    if (state == 6 * kReject) break;
    if (state == 0) boundary = i + 16;
  }
  if (n - i < 16) {
    for (; i < n; ++i) state = kDfa.row[s[i]] >> (state & 63);
    if ((state & 63) == 0) return n;
  }
  return boundary + validPrefixBySequence(s + boundary, n - boundary);
}

#if defined(__SSE2__) || defined(__ARM_NEON)
// Sixteen bytes in a vector, and the few operations the check needs beyond
// the compiler's &, | and ^: byte comparisons with a constant (unsigned), and
// the bytes one to three places back (from the previous block at the start).
#if defined(__SSE2__)
using Block = __m128i;
inline Block loadBlock(const unsigned char* s) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)); }
inline Block zeroBlock() { return _mm_setzero_si128(); }
inline Block splat(unsigned char c) { return _mm_set1_epi8(static_cast<char>(c)); }
inline Block ge(Block x, unsigned char c) { return _mm_cmpeq_epi8(_mm_max_epu8(x, splat(c)), x); }
inline Block le(Block x, unsigned char c) { return _mm_cmpeq_epi8(_mm_min_epu8(x, splat(c)), x); }
inline Block eq(Block x, unsigned char c) { return _mm_cmpeq_epi8(x, splat(c)); }
template <int K>
inline Block back(Block prev, Block v) {
  return _mm_or_si128(_mm_slli_si128(v, K), _mm_srli_si128(prev, 16 - K));
}
inline bool anyByte(Block m) { return _mm_movemask_epi8(m) != 0; }
#else
using Block = uint8x16_t;
inline Block loadBlock(const unsigned char* s) { return vld1q_u8(s); }
inline Block zeroBlock() { return vdupq_n_u8(0); }
inline Block ge(Block x, unsigned char c) { return vcgeq_u8(x, vdupq_n_u8(c)); }
inline Block le(Block x, unsigned char c) { return vcleq_u8(x, vdupq_n_u8(c)); }
inline Block eq(Block x, unsigned char c) { return vceqq_u8(x, vdupq_n_u8(c)); }
template <int K>
inline Block back(Block prev, Block v) {
  return vextq_u8(prev, v, 16 - K);
}
inline bool anyByte(Block m) {
  return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(m), 4)), 0) != 0;
}
#endif

inline bool asciiBlock(Block v) { return !anyByte(ge(v, 0x80)); }

// Whether the sixteen bytes of v hold a fault, given the sixteen before them
// (zero at the start): a byte is a continuation exactly where a lead one to
// three bytes back asks for one; no byte is C0, C1 or above F4; and the byte
// after E0, ED, F0 or F4 keeps to its narrower range.
inline bool blockFault(Block prev, Block v) {
  const Block back1 = back<1>(prev, v);
  const Block cont = ge(v, 0x80) & le(v, 0xBF);
  const Block wanted = ge(back1, 0xC0) | ge(back<2>(prev, v), 0xE0) | ge(back<3>(prev, v), 0xF0);
  const Block fault = (cont ^ wanted) | eq(v, 0xC0) | eq(v, 0xC1) | ge(v, 0xF5) |
                      (eq(back1, 0xE0) & le(v, 0x9F)) | (eq(back1, 0xED) & ge(v, 0xA0)) |
                      (eq(back1, 0xF0) & le(v, 0x8F)) | (eq(back1, 0xF4) & ge(v, 0x90));
  return anyByte(fault);
}

// The same answer as validPrefixDfa, sixteen bytes checked at once (two
// blocks a round) by a Fault like blockFault; a fault may also show a block
// late, in the block after a lead that ends the one before. The bytes before
// the first faulty block, or before the tail, are valid but may end inside a
// sequence: its lead, at most three continuations back, is where the exact
// walk starts.
template <bool (*Fault)(Block, Block)>
[[gnu::always_inline]] inline std::size_t validPrefixBlocks(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  Block prev = zeroBlock();
  for (; n - i >= 32; i += 32) {
    const Block v0 = loadBlock(s + i), v1 = loadBlock(s + i + 16);
    const Block both = v0 | v1;
    if (asciiBlock(prev | both)) {
      prev = v1;
      continue;
    }
    if (Fault(prev, v0) || Fault(v0, v1)) break;
    prev = v1;
  }
  for (; n - i >= 16; i += 16) {
    const Block v = loadBlock(s + i);
    if (Fault(prev, v)) break;
    prev = v;
  }
  std::size_t from = i;
  while (from > 0 && i - from < 3 && (s[from - 1] & 0xC0) == 0x80) --from;
  if (from > 0 && s[from - 1] >= 0xC0) --from;
  return from + validPrefixBySequence(s + from, n - from);
}

inline std::size_t validPrefixWide(const unsigned char* s, std::size_t n) { return validPrefixBlocks<blockFault>(s, n); }
#endif

#if defined(__SSE2__)
// With SSSE3 (nearly every x86-64 there is, told at run time) a byte pair
// is judged by three table lookups, on the high and low half of the first
// byte and the high half of the second: each gives the kinds of fault that
// pair may be, and a fault is a kind all three give. What pairs cannot tell
// (a third or fourth byte where a lead two or three back asks for one, a
// byte above F4) is checked beside them.
namespace lookup {
enum : unsigned char {
  kTooShort = 0x01,    // a lead, then no continuation
  kTooLong = 0x02,     // ASCII, then a continuation
  kOverlong2 = 0x04,   // C0 or C1, then a continuation
  kOverlong3 = 0x08,   // E0, then 80..9F
  kSurrogate = 0x10,   // ED, then A0..BF
  kOverlong4 = 0x20,   // F0, then 80..8F
  kTooLarge = 0x40,    // F4, then 90..BF
  kTwoConts = 0x80,    // two continuations: a fault unless a lead two or three back asks for the second
};
inline constexpr unsigned char kAnyLow = kTooShort | kTooLong | kTwoConts;
inline constexpr unsigned char kCont = kTooLong | kTwoConts | kOverlong2;

// The three tables, by the nibble that indexes each.
inline constexpr unsigned char kByFirstHigh[16] = {
    kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong,  kTooLong, kTwoConts,
    kTwoConts, kTwoConts, kTwoConts, kTooShort | kOverlong2, kTooShort, kTooShort | kOverlong3 | kSurrogate,
    kTooShort | kOverlong4 | kTooLarge};
inline constexpr unsigned char kByFirstLow[16] = {
    kAnyLow | kOverlong2 | kOverlong3 | kOverlong4, kAnyLow | kOverlong2, kAnyLow, kAnyLow, kAnyLow | kTooLarge,
    kAnyLow, kAnyLow, kAnyLow, kAnyLow, kAnyLow, kAnyLow, kAnyLow, kAnyLow, kAnyLow | kSurrogate, kAnyLow, kAnyLow};
inline constexpr unsigned char kBySecondHigh[16] = {
    kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort, kTooShort,
    kCont | kOverlong3 | kOverlong4, kCont | kOverlong3 | kTooLarge, kCont | kSurrogate | kTooLarge,
    kCont | kSurrogate | kTooLarge, kTooShort, kTooShort, kTooShort, kTooShort};
}  // namespace lookup

[[gnu::target("ssse3")]] inline __m128i table(const unsigned char (&t)[16]) {
  return _mm_loadu_si128(reinterpret_cast<const __m128i*>(t));
}

[[gnu::target("ssse3")]] inline bool blockFaultLookup(__m128i prev, __m128i v) {
  using namespace lookup;
  const __m128i lowNibbles = _mm_set1_epi8(0x0F);
  const __m128i prev1 = _mm_alignr_epi8(v, prev, 15);
  const __m128i byFirstHigh =
      _mm_shuffle_epi8(table(kByFirstHigh), _mm_and_si128(_mm_srli_epi16(prev1, 4), lowNibbles));
  const __m128i byFirstLow = _mm_shuffle_epi8(table(kByFirstLow), _mm_and_si128(prev1, lowNibbles));
  const __m128i bySecondHigh = _mm_shuffle_epi8(table(kBySecondHigh), _mm_and_si128(_mm_srli_epi16(v, 4), lowNibbles));
  const __m128i pair = _mm_and_si128(_mm_and_si128(byFirstHigh, byFirstLow), bySecondHigh);
  // The high bit where the byte two back is E0 or above, or three back F0
  // or above: a continuation is due there.
  const __m128i due = _mm_and_si128(_mm_or_si128(_mm_subs_epu8(_mm_alignr_epi8(v, prev, 14), _mm_set1_epi8(0x60)),
                                                 _mm_subs_epu8(_mm_alignr_epi8(v, prev, 13), _mm_set1_epi8(0x70))),
                                    _mm_set1_epi8(static_cast<char>(0x80)));
  const __m128i fault = _mm_or_si128(_mm_xor_si128(pair, due), _mm_subs_epu8(v, _mm_set1_epi8(static_cast<char>(0xF4))));
  return _mm_movemask_epi8(_mm_cmpeq_epi8(fault, _mm_setzero_si128())) != 0xFFFF;
}

[[gnu::target("ssse3")]] inline std::size_t validPrefixLookup(const unsigned char* s, std::size_t n) {
  return validPrefixBlocks<blockFaultLookup>(s, n);
}

inline bool haveLookup() {
#if defined(__SSSE3__)
  return true;
#else
  return __builtin_cpu_supports("ssse3");
#endif
}
#endif

#if defined(__x86_64__) && defined(__GNUC__)
#define DQ_UTF8_AVX2 1
// The same lookups thirty-two bytes at a time, for a processor with AVX2
// (told at run time): each half of a vector shuffles by its own copy of a
// table, and the bytes back come across the halves' boundary.
[[gnu::target("avx2")]] inline __m256i table2(const unsigned char (&t)[16]) {
  return _mm256_broadcastsi128_si256(_mm_loadu_si128(reinterpret_cast<const __m128i*>(t)));
}

[[gnu::target("avx2")]] inline bool blockFaultLookupAVX2(__m256i prev, __m256i v) {
  using namespace lookup;
  const __m256i lowNibbles = _mm256_set1_epi8(0x0F);
  // The previous vector's last half, then this one's first: byte i of
  // alignr(v, across, 16 - k) is the byte k places before byte i of v.
  const __m256i across = _mm256_permute2x128_si256(prev, v, 0x21);
  const __m256i prev1 = _mm256_alignr_epi8(v, across, 15);
  const __m256i byFirstHigh =
      _mm256_shuffle_epi8(table2(kByFirstHigh), _mm256_and_si256(_mm256_srli_epi16(prev1, 4), lowNibbles));
  const __m256i byFirstLow = _mm256_shuffle_epi8(table2(kByFirstLow), _mm256_and_si256(prev1, lowNibbles));
  const __m256i bySecondHigh =
      _mm256_shuffle_epi8(table2(kBySecondHigh), _mm256_and_si256(_mm256_srli_epi16(v, 4), lowNibbles));
  const __m256i pair = _mm256_and_si256(_mm256_and_si256(byFirstHigh, byFirstLow), bySecondHigh);
  const __m256i due =
      _mm256_and_si256(_mm256_or_si256(_mm256_subs_epu8(_mm256_alignr_epi8(v, across, 14), _mm256_set1_epi8(0x60)),
                                       _mm256_subs_epu8(_mm256_alignr_epi8(v, across, 13), _mm256_set1_epi8(0x70))),
                       _mm256_set1_epi8(static_cast<char>(0x80)));
  const __m256i fault =
      _mm256_or_si256(_mm256_xor_si256(pair, due), _mm256_subs_epu8(v, _mm256_set1_epi8(static_cast<char>(0xF4))));
  return !_mm256_testz_si256(fault, fault);
}

// validPrefixLookup's answer, sixty-four bytes a round: a round of plain
// ASCII after plain ASCII costs one test. The bytes before the first faulty
// vector are valid, and the sixteen-byte check goes on from the start of the
// sequence they may end inside.
[[gnu::target("avx2")]] inline std::size_t validPrefixLookupAVX2(const unsigned char* s, std::size_t n) {
  std::size_t i = 0;
  __m256i prev = _mm256_setzero_si256();
  for (; n - i >= 64; i += 64) {
    const __m256i v0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i));
    const __m256i v1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s + i + 32));
    const __m256i all = _mm256_or_si256(prev, _mm256_or_si256(v0, v1));
    if (!_mm256_movemask_epi8(all)) {
      prev = v1;
      continue;
    }
    if (blockFaultLookupAVX2(prev, v0)) break;
    if (blockFaultLookupAVX2(v0, v1)) {
      i += 32;
      break;
    }
    prev = v1;
  }
  std::size_t from = i;
  while (from > 0 && i - from < 3 && (s[from - 1] & 0xC0) == 0x80) --from;
  if (from > 0 && s[from - 1] >= 0xC0) --from;
  return from + validPrefixLookup(s + from, n - from);
}

inline bool haveLookupAVX2() { return __builtin_cpu_supports("avx2"); }
#endif

}  // namespace detail

// Length of the longest prefix of s[0..n) made of whole valid sequences.
inline std::size_t validPrefix(const unsigned char* s, std::size_t n) {
#if defined(__SSE2__)
#if defined(DQ_UTF8_AVX2)
  if (n >= 64 && detail::haveLookupAVX2()) return detail::validPrefixLookupAVX2(s, n);
#endif
  return detail::haveLookup() ? detail::validPrefixLookup(s, n) : detail::validPrefixWide(s, n);
#elif defined(__ARM_NEON)
  return detail::validPrefixWide(s, n);
#else
  return detail::validPrefixDfa(s, n);
#endif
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
