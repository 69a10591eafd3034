// The characters XML allows, shared by the tree's reader and writer.
#pragma once

#include <cstdint>

namespace dq::xml::detail {

inline bool isXmlChar(char32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace dq::xml::detail
