// Copies of a few bytes: most names, values and tag pieces are this short,
// and a call to memcpy for each costs more than the copy itself.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace dq {

// Copies n bytes from src to dst, inline in two overlapping moves when n is
// at most 16. Reads nothing outside src[0, n); with n zero, touches neither.
[[gnu::always_inline]] inline void copyBytes(void* dst, const void* src, std::size_t n) {
  auto* d = static_cast<unsigned char*>(dst);
  const auto* s = static_cast<const unsigned char*>(src);
  if (n > 16) {
    std::memcpy(d, s, n);
  } else if (n >= 8) {
    std::uint64_t a, b;
    std::memcpy(&a, s, 8);
    std::memcpy(&b, s + n - 8, 8);
    std::memcpy(d, &a, 8);
    std::memcpy(d + n - 8, &b, 8);
  } else if (n >= 4) {
    std::uint32_t a, b;
    std::memcpy(&a, s, 4);
    std::memcpy(&b, s + n - 4, 4);
    std::memcpy(d, &a, 4);
    std::memcpy(d + n - 4, &b, 4);
  } else if (n > 0) {
    d[0] = s[0];
    d[n / 2] = s[n / 2];
    d[n - 1] = s[n - 1];
  }
}

}  // namespace dq
