/*
 * Builds the lower-case string in one pass over the bytes. ASCII letters are changed in place of a
 * lookup, longer sequences go through decode and then a binary search of the table, and whatever
 * has no mapping is copied through.
 */
#include "kepub/convert/lower.h"

#include <algorithm>
#include <cstdint>
#include <iterator>

namespace kepub {

namespace {

struct Mapping {
  std::uint32_t cp;
  const char* lower;
};

// The search in lowerFull needs these entries in ascending order of cp.
constexpr Mapping kLower[] = {
#include "kepub/convert/lower_table.inc"
};

// Decodes one UTF-8 sequence at s[i]; 0 for an invalid one.
std::size_t decode(std::string_view s, std::size_t i, std::uint32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[i + k]); };
  unsigned char c = b(0);
  std::size_t n;
  std::uint32_t min;
  if (c < 0x80) {
    cp = c;
    return 1;
  } else if ((c & 0xE0) == 0xC0) {
    n = 2, cp = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, cp = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(k) & 0xC0) != 0x80) return 0;
    cp = cp << 6 | (b(k) & 0x3F);
  }
  // Rejects overlong forms, surrogates and values past Unicode's end. The bytes C1 81, for
  // instance, give 0x41, which is below the 0x80 minimum for two bytes.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return n;
}

}  // namespace

std::string lowerFull(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c));
      ++i;
      continue;
    }
    std::uint32_t cp = 0;
    std::size_t n = decode(s, i, cp);
    // Only one byte is passed over, so a valid character right after a broken lead byte is still
    // decoded.
    if (n == 0) {
      out.push_back(s[i]);
      ++i;
      continue;
    }
    const Mapping* end = std::end(kLower);
    const Mapping* m = std::lower_bound(std::begin(kLower), end, cp,
                                        [](const Mapping& a, std::uint32_t v) { return a.cp < v; });
    if (m != end && m->cp == cp) {
      out.append(m->lower);
    } else {
      out.append(s.substr(i, n));
    }
    i += n;
  }
  return out;
}

}  // namespace kepub
