// The fixed tables of the encodings, generated into tables.cpp by
// scripts/gen/encodings.py.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "markup/charset/charset.h"

namespace markup::charset::detail {

// A multi-byte index: code points of the pointers first .. first+size-1, 0
// where a pointer maps to nothing. Where plane2 is set, a set bit adds 0x20000
// to the code point of its pointer (Big5 reaches into plane 2).
struct Index {
  std::uint32_t first;
  std::uint32_t size;
  const std::uint16_t* cp;
  const std::uint32_t* plane2;

  // The code point of a pointer, or 0 for none.
  std::uint32_t operator[](std::uint32_t pointer) const {
    std::uint32_t i = pointer - first;  // wraps below first
    if (i >= size) return 0;
    std::uint32_t c = cp[i];
    if (plane2 && (plane2[i >> 5] >> (i & 31) & 1)) c += 0x20000;
    return c;
  }
};

struct Range {
  std::uint32_t pointer;
  std::uint32_t cp;
};

struct Label {
  std::string_view label;
  std::uint8_t encoding;  // into kEncodings
};

extern const Index kJis0208, kJis0212, kEucKr, kGb18030, kBig5;
extern const Range kGb18030Ranges[];
extern const std::size_t kGb18030RangeCount;
extern const Encoding kEncodings[];
extern const std::size_t kEncodingCount;
extern const Label kLabels[];
extern const std::size_t kLabelCount;

}  // namespace markup::charset::detail
