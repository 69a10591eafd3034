/*
 * Builds the quoted form in one pass: each step decodes a character, then copies it, puts a
 * backslash before it or writes it as an escape. A byte that begins no valid sequence is escaped
 * alone, so the output is valid UTF-8 whatever the input holds.
 */
#include "internal/base/quote.h"

#include <cstdint>

namespace dq {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns its length, 0 when invalid.
int decodeUtf8(std::string_view s, std::size_t i, char32_t& cp) {
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  std::size_t left = s.size() - i;
  if (c < 0x80) {
    cp = c;
    return 1;
  }
  int len;
  char32_t min;
  // C0 and C1 are left out since they could only begin overlong forms of ASCII.
  if (c >= 0xC2 && c <= 0xDF) {
    len = 2, cp = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    len = 3, cp = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    len = 4, cp = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (left < static_cast<std::size_t>(len)) return 0;
  for (int k = 1; k < len; ++k) {
    unsigned char t = b(i + k);
    if ((t & 0xC0) != 0x80) return 0;
    // Each continuation byte adds six bits: C3 A9 gives 3, then 3 * 64 + 0x29 = 0xE9.
    cp = (cp << 6) | (t & 0x3F);
  }
  // The minimum rejects overlong forms: E0 80 80 decodes to 0, below 0x800.
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

// Characters that do not print: controls, spaces other than U+0020, line and
// paragraph separators, format characters, private use and noncharacters.
bool printable(char32_t c) {
  if (c < 0x20 || c == 0x7F) return false;
  if (c >= 0x80 && c <= 0x9F) return false;
  switch (c) {
    case 0xA0: case 0xAD: case 0x61C: case 0x6DD: case 0x70F: case 0x1680: case 0x180E:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000: case 0xFEFF:
      return false;
    default:
      break;
  }
  if (c >= 0x600 && c <= 0x605) return false;
  if (c >= 0x2000 && c <= 0x200F) return false;
  if (c >= 0x202A && c <= 0x202E) return false;
  if (c >= 0x2060 && c <= 0x206F) return false;
  if (c >= 0xE000 && c <= 0xF8FF) return false;
  if (c >= 0xFFF9 && c <= 0xFFFB) return false;
  // Matches the last two code points of every plane, such as U+FFFE and U+1FFFF.
  if ((c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xF0000) return false;
  return true;
}

// Writes the lowest digits * 4 bits of v, highest digit first and zero-padded: 0xA0 with four
// digits gives 00a0.
void hex(std::string& out, std::uint32_t v, int digits) {
  static const char kDigits[] = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out.push_back(kDigits[(v >> (4 * k)) & 0xF]);
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (std::size_t i = 0; i < s.size();) {
    char32_t c;
    int len = decodeUtf8(s, i, c);
    if (len == 0) {
      out += "\\x";
      hex(out, static_cast<unsigned char>(s[i]), 2);
      // Moves on by one byte only, so the bytes after it are decoded afresh: E2 82 followed by the
      // letter a gives \xe2\x82a.
      ++i;
      continue;
    }
    if (c == '"' || c == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else if (printable(c)) {
      out.append(s.substr(i, len));
    } else {
      switch (c) {
        case '\a': out += "\\a"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\v': out += "\\v"; break;
        default:
          if (c < 0x80) {
            out += "\\x";
            hex(out, c, 2);
          } else if (c < 0x10000) {
            out += "\\u";
            hex(out, c, 4);
          } else {
            out += "\\U";
            hex(out, c, 8);
          }
      }
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

}  // namespace dq
