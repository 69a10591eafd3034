// Finding the next byte of a small fixed set in a run of text, the inner loop
// of the tokenizer, the serialiser and the sentence splitter: sixteen bytes at
// a time with SSE2 (every x86-64) or NEON, eight at a time in a 64-bit word
// elsewhere, and thirty-two with AVX2 where asked for and present. Every path
// gives the same answer.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#elif defined(__ARM_NEON)
#include <arm_neon.h>
#endif
#if defined(__x86_64__) && defined(__GNUC__)
#include <immintrin.h>
#define DQ_SCAN_AVX2 1
#endif

namespace dq::scan {

namespace detail {

inline constexpr std::uint64_t kOnes = 0x0101010101010101ull;

// The high bit of each byte of w that equals B. A borrow can also mark a byte
// above a true match, never one below it, so the lowest mark is exact.
template <unsigned char B>
inline std::uint64_t marks(std::uint64_t w) {
  const std::uint64_t x = w ^ (kOnes * B);
  return (x - kOnes) & ~x & (kOnes * 0x80);
}

// The index in memory order of the lowest-addressed marked byte.
inline std::size_t firstMarked(std::uint64_t m) {
  if constexpr (std::endian::native == std::endian::little) {
    return static_cast<std::size_t>(std::countr_zero(m)) >> 3;
  } else {
    return static_cast<std::size_t>(std::countl_zero(m)) >> 3;
  }
}

// Whether each byte value is one of B.
template <unsigned char... B>
struct Set {
  bool in[256] = {};
  constexpr Set() { ((in[B] = true), ...); }
};
template <unsigned char... B>
inline constexpr Set<B...> kSet{};

#if defined(__SSE2__)
// Bit i set when byte i of the sixteen at s is one of B.
template <unsigned char... B>
inline unsigned block(const char* s) {
  const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s));
  __m128i m = _mm_setzero_si128();
  ((m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(B))))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
inline constexpr unsigned kBitsPerByte = 1;
#elif defined(__ARM_NEON)
// Bits 4i to 4i+3 set when byte i of the sixteen at s is one of B.
template <unsigned char... B>
inline std::uint64_t block(const char* s) {
  const uint8x16_t v = vld1q_u8(reinterpret_cast<const std::uint8_t*>(s));
  uint8x16_t m = vdupq_n_u8(0);
  ((m = vorrq_u8(m, vceqq_u8(v, vdupq_n_u8(B)))), ...);
  return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(m), 4)), 0);
}
inline constexpr unsigned kBitsPerByte = 4;
#endif

#if defined(__SSE2__)
// The first eight bytes of the run in lo, the last eight in hi, both in
// memory order, as one vector; bit i of the result set when its byte i is
// one of B.
template <unsigned char... B>
inline unsigned pairBits(std::uint64_t lo, std::uint64_t hi) {
  const __m128i v = _mm_set_epi64x(static_cast<long long>(hi), static_cast<long long>(lo));
  __m128i m = _mm_setzero_si128();
  ((m = _mm_or_si128(m, _mm_cmpeq_epi8(v, _mm_set1_epi8(static_cast<char>(B))))), ...);
  return static_cast<unsigned>(_mm_movemask_epi8(m));
}
#elif defined(__ARM_NEON)
// The same, bits 4i to 4i+3 for byte i.
template <unsigned char... B>
inline std::uint64_t pairBits(std::uint64_t lo, std::uint64_t hi) {
  if constexpr (std::endian::native == std::endian::big) {
    // A lane takes the bytes of an integer from the least significant up.
    lo = __builtin_bswap64(lo);
    hi = __builtin_bswap64(hi);
  }
  const uint8x16_t v = vcombine_u8(vcreate_u8(lo), vcreate_u8(hi));
  uint8x16_t m = vdupq_n_u8(0);
  ((m = vorrq_u8(m, vceqq_u8(v, vdupq_n_u8(B)))), ...);
  return vget_lane_u64(vreinterpret_u64_u8(vshrn_n_u16(vreinterpretq_u16_u8(m), 4)), 0);
}
#endif

}  // namespace detail

// The first position from p on (p <= n) whose byte is one of B, or n; eight
// bytes at a time.
template <unsigned char... B>
inline std::size_t findAnyWords(const char* s, std::size_t p, std::size_t n) {
  while (n - p >= 8) {
    std::uint64_t w;
    std::memcpy(&w, s + p, 8);
    const std::uint64_t m = (detail::marks<B>(w) | ...);
    if (m) return p + detail::firstMarked(m);
    p += 8;
  }
  for (; p < n; ++p) {
    if (detail::kSet<B...>.in[static_cast<unsigned char>(s[p])]) return p;
  }
  return n;
}

// The same, sixteen bytes at a time where the machine has vectors; s[0, n)
// must be readable, as the last sixteen bytes are read again for the tail.
// Always inline, for a loop that holds many values in registers, which a
// call would make it save and load again.
template <unsigned char... B>
[[gnu::always_inline]] inline std::size_t findAnyInline(const char* s, std::size_t p, std::size_t n) {
#if defined(__SSE2__) || defined(__ARM_NEON)
  if (n < 16) return findAnyWords<B...>(s, p, n);
  for (; n - p >= 16; p += 16) {
    if (auto bits = detail::block<B...>(s + p)) return p + std::countr_zero(bits) / detail::kBitsPerByte;
  }
  if (p == n) return n;
  // The tail: the last sixteen bytes, less those before p.
  auto bits = detail::block<B...>(s + n - 16) >> ((p + 16 - n) * detail::kBitsPerByte);
  return bits ? p + std::countr_zero(bits) / detail::kBitsPerByte : n;
#else
  return findAnyWords<B...>(s, p, n);
#endif
}

// findAny where the compiler decides whether to inline it.
template <unsigned char... B>
inline std::size_t findAny(const char* s, std::size_t p, std::size_t n) {
  return findAnyInline<B...>(s, p, n);
}

#if defined(DQ_SCAN_AVX2)
namespace detail {
// Bit i set when byte i of the thirty-two at s is one of B.
template <unsigned char... B>
[[gnu::target("avx2"), gnu::always_inline]] inline std::uint32_t blockAVX2(const char* s) {
  const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(s));
  __m256i m = _mm256_setzero_si256();
  ((m = _mm256_or_si256(m, _mm256_cmpeq_epi8(v, _mm256_set1_epi8(static_cast<char>(B))))), ...);
  return static_cast<std::uint32_t>(_mm256_movemask_epi8(m));
}

// findAny thirty-two bytes at a time, for a processor with AVX2; n - p must
// be 32 or more.
template <unsigned char... B>
[[gnu::target("avx2")]] std::size_t findAnyAVX2(const char* s, std::size_t p, std::size_t n) {
  for (; n - p >= 32; p += 32) {
    if (const std::uint32_t b = blockAVX2<B...>(s + p)) return p + static_cast<std::size_t>(std::countr_zero(b));
  }
  if (p == n) return n;
  // The tail: the last thirty-two bytes, less those before p.
  const std::uint32_t b = blockAVX2<B...>(s + n - 32) >> (p + 32 - n);
  return b ? p + static_cast<std::size_t>(std::countr_zero(b)) : n;
}
}  // namespace detail
#endif

// The same as findAny, thirty-two bytes at a time on a processor found to
// have AVX2 when the program runs (x86-64 itself promises only SSE2): for
// runs that are often longer than a few vectors.
template <unsigned char... B>
inline std::size_t findAnyWide(const char* s, std::size_t p, std::size_t n) {
#if defined(DQ_SCAN_AVX2)
  if (n - p >= 32 && __builtin_cpu_supports("avx2")) return detail::findAnyAVX2<B...>(s, p, n);
#endif
  return findAny<B...>(s, p, n);
}

// The same as findAny for runs of any length, short ones common: the first
// sixteen bytes are looked at inline, and a run that goes on past them is
// read thirty-two bytes at a time where the processor has AVX2.
template <unsigned char... B>
inline std::size_t findAnyMixed(const char* s, std::size_t p, std::size_t n) {
#if defined(DQ_SCAN_AVX2)
  if (n - p >= 48) {
    if (const auto bits = detail::block<B...>(s + p)) return p + std::countr_zero(bits) / detail::kBitsPerByte;
    return findAnyWide<B...>(s, p + 16, n);
  }
#endif
  return findAny<B...>(s, p, n);
}

namespace detail {
// The first h and the last h bytes of s[0, n), 4 <= n < 16, h being 8 or 4,
// in lo and hi; returns h.
[[gnu::always_inline]] inline std::size_t halves(const char* s, std::size_t n, std::uint64_t& lo, std::uint64_t& hi) {
  if (n >= 8) {
    std::memcpy(&lo, s, 8);
    std::memcpy(&hi, s + n - 8, 8);
    return 8;
  }
  std::uint32_t a, b;
  std::memcpy(&a, s, 4);
  std::memcpy(&b, s + n - 4, 4);
  // a's bytes first in memory order, then b's.
  lo = std::endian::native == std::endian::little ? a | std::uint64_t(b) << 32 : b | std::uint64_t(a) << 32;
  hi = lo;  // a second copy adds no match of its own
  return 4;
}
}  // namespace detail

// The first position in s[0, n) whose byte is one of B, or n, for a run that
// is usually shorter than sixteen bytes, as attribute values and names are:
// such a run is read as two overlapping halves and tested in one step, where
// a word or byte loop would take one step per word and per byte left over.
// Reads nothing outside s[0, n).
template <unsigned char... B>
inline std::size_t findAnyShort(const char* s, std::size_t n) {
  if (n >= 16) return findAny<B...>(s, 0, n);
  if (n < 4) {
    std::size_t p = 0;
    while (p < n && !detail::kSet<B...>.in[static_cast<unsigned char>(s[p])]) ++p;
    return p;
  }
  // A match in the second half that the first half also holds is found in
  // the first, so the lowest match maps back exactly.
  std::uint64_t lo, hi;
  const std::size_t h = detail::halves(s, n, lo, hi);
  std::size_t i;
#if defined(__SSE2__) || defined(__ARM_NEON)
  const auto bits = detail::pairBits<B...>(lo, hi);
  if (!bits) return n;
  i = std::countr_zero(bits) / detail::kBitsPerByte;
#else
  if (const std::uint64_t m = (detail::marks<B>(lo) | ...)) {
    i = detail::firstMarked(m);
  } else if (const std::uint64_t m2 = h == 8 ? (detail::marks<B>(hi) | ...) : 0) {
    i = 8 + detail::firstMarked(m2);
  } else {
    return n;
  }
#endif
  return i < h ? i : n - 2 * h + i;
}

// Whether s[0, n) holds a byte of B: findAnyShort(s, n) != n, without
// finding where. Reads nothing outside s[0, n).
template <unsigned char... B>
[[gnu::always_inline]] inline bool hasAnyShort(const char* s, std::size_t n) {
  if (n >= 16) return findAny<B...>(s, 0, n) != n;
  if (n < 4) {
    for (std::size_t p = 0; p < n; ++p) {
      if (detail::kSet<B...>.in[static_cast<unsigned char>(s[p])]) return true;
    }
    return false;
  }
  std::uint64_t lo, hi;
  detail::halves(s, n, lo, hi);
#if defined(__SSE2__) || defined(__ARM_NEON)
  return detail::pairBits<B...>(lo, hi) != 0;
#else
  return ((detail::marks<B>(lo) | ...) | (detail::marks<B>(hi) | ...)) != 0;
#endif
}

}  // namespace dq::scan
