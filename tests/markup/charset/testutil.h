// Helpers shared by the character-set tests.
#pragma once

#include <cstdint>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>

#include "markup/charset/charset.h"

namespace markup::charset::testing {

inline std::string dataPath(std::string_view name) {
  return std::string(DQ_SOURCE_DIR "/markup/charset/data/") + std::string(name);
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  // Calling str() on an rvalue stream lets it move its buffer out instead of copying it. A path
  // that cannot be opened gives an empty string.
  return std::move(ss).str();
}

// pointer -> code point, from an index file of the standard.
inline std::map<std::uint32_t, char32_t> readIndex(std::string_view stem) {
  std::map<std::uint32_t, char32_t> m;
  std::istringstream in(readFile(dataPath("index-" + std::string(stem) + ".txt")));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    std::istringstream f(line);
    std::uint32_t pointer;
    std::string cp;
    // Whatever follows the second field is ignored, and a line without both fields is skipped.
    // Base 16 takes a code point with or without its 0x prefix.
    if (f >> pointer >> cp) m[pointer] = static_cast<char32_t>(std::stoul(cp, nullptr, 16));
  }
  return m;
}

// The size of c picks a form of one to four bytes, six bits to each trailing byte: U+20AC takes
// the three-byte form, 0xE0 | 2, 0x80 | 0x02, 0x80 | 0x2C, which is E2 82 AC.
inline std::string utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | c >> 6);
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else if (c < 0x10000) {
    s += static_cast<char>(0xE0 | c >> 12);
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | c >> 18);
    s += static_cast<char>(0x80 | (c >> 12 & 0x3F));
    s += static_cast<char>(0x80 | (c >> 6 & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

inline const std::string kFFFD = "\xEF\xBF\xBD";

// Decodes all of `in` in one call.
inline std::string decodeWhole(std::string_view label, std::string_view in) {
  // The label must be one that Lookup finds, since its result is dereferenced at once.
  auto d = Lookup(label)->newDecoder();
  std::string out;
  d->decode(in, true, out);
  return out;
}

}  // namespace markup::charset::testing
