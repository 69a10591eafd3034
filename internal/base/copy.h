// Copies of a few bytes: most names, values and tag pieces are this short,
// and a call to memcpy for each costs more than the copy itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dq {

namespace detail {

// Sixteen bytes moved as one, in a vector register where there is one.
struct Bytes16 {
  unsigned char b[16];
};

// n bytes, sizeof(W) <= n <= 2 * sizeof(W), as two moves of a word that
// overlap in the middle.
template <class W>
[[gnu::always_inline]] inline void copyOverlapping(unsigned char* d, const unsigned char* s, std::size_t n) {
  W a, b;
  std::memcpy(&a, s, sizeof a);
  std::memcpy(&b, s + n - sizeof b, sizeof b);
  std::memcpy(d, &a, sizeof a);
  std::memcpy(d + n - sizeof b, &b, sizeof b);
}

}  // namespace detail

// Copies n bytes from src to dst, inline in two overlapping moves when n is
// at most 32. Reads nothing outside src[0, n); with n zero, touches neither.
[[gnu::always_inline]] inline void copyBytes(void* dst, const void* src, std::size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (n > 16) {
    // A tag with its attributes, or a short sentence, is often this long.
    if (n > 32) {
      std::memcpy(d, s, n);
    } else {
      detail::copyOverlapping<detail::Bytes16>(d, s, n);
    }
  } else if (n >= 8) {
    detail::copyOverlapping<std::uint64_t>(d, s, n);
  } else if (n >= 4) {
    detail::copyOverlapping<std::uint32_t>(d, s, n);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

}  // namespace dq
