// What detection and the reader share beyond plain UTF-8 validity.
#pragma once

#include <string_view>

namespace markup::charset::detail {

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
