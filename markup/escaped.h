// The bytes the serialiser replaces in text and attribute values, in one
// place: an attribute list kept ready to write (see AttrList) may hold only
// values without them, and is then written without a look.
#pragma once

#include <cstddef>

#include "internal/base/scan.h"

namespace markup {

// The bytes replaced, and More: in polyglot text the lead byte of U+00A0,
// whose two bytes are replaced too, and that of U+FFFD, for texts that drop it.
template <unsigned char... More>
struct Escaped {
  // Whether the lead byte of U+FFFD is among them, for texts that drop it.
  static constexpr bool kDrops = ((More == 0xEF) || ...);
  static std::size_t find(const char* p, std::size_t i, std::size_t n) {
    return dq::scan::findAnyWide<'&', '\'', '<', '>', '"', '\r', More...>(p, i, n);
  }
  // The same from the start, for runs that are often short.
  [[gnu::always_inline]] static std::size_t findShort(const char* p, std::size_t n) {
    return n < 16 ? dq::scan::findAnyShort<'&', '\'', '<', '>', '"', '\r', More...>(p, n) : find(p, 0, n);
  }
  [[gnu::always_inline]] static bool anyShort(const char* p, std::size_t n) {
    return dq::scan::hasAnyShort<'&', '\'', '<', '>', '"', '\r', More...>(p, n);
  }
};

}  // namespace markup
