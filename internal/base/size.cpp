/*
 * Reads digits, then an optional unit, refusing any step that would pass 2^63.
 */
#include "internal/base/size.h"

namespace dq {

std::optional<std::uint64_t> parseSize(std::string_view text) {
  std::uint64_t n = 0;
  std::size_t i = 0;
  constexpr std::uint64_t kMost = std::uint64_t(1) << 63;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    const auto digit = static_cast<std::uint64_t>(text[i] - '0');
    // Tested before multiplying, so n * 10 + digit cannot pass kMost or wrap.
    if (n > (kMost - digit) / 10) return std::nullopt;
    n = n * 10 + digit;
  }
  if (i == 0) return std::nullopt;
  std::string_view unit = text.substr(i);
  int shift = 0;
  if (!unit.empty()) {
    switch (unit[0]) {
      case 'k': case 'K': shift = 10; break;
      case 'm': case 'M': shift = 20; break;
      case 'g': case 'G': shift = 30; break;
      default: return std::nullopt;
    }
    unit.remove_prefix(1);
    if (!unit.empty() && unit != "iB") return std::nullopt;
  }
  // Comparing with the shifted limit avoids overflow: 8589934592G is exactly 2^63 and passes,
  // 8589934593G does not.
  if (n == 0 || n > (kMost >> shift)) return std::nullopt;
  return n << shift;
}

}  // namespace dq
