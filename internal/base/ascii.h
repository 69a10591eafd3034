// ASCII character classes and case, the only case folding that markup names,
// media types, HTTP tokens and zip names ask for.
#pragma once

#include <string>
#include <string_view>

namespace dq::ascii {

constexpr bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
constexpr bool isLower(char c) { return c >= 'a' && c <= 'z'; }
constexpr bool isAlpha(char c) { return isUpper(c) || isLower(c); }
constexpr bool isDigit(char c) { return c >= '0' && c <= '9'; }
constexpr bool isAlnum(char c) { return isAlpha(c) || isDigit(c); }
constexpr char toLower(char c) { return isUpper(c) ? static_cast<char>(c - 'A' + 'a') : c; }

// The value of a hexadecimal digit, or -1.
constexpr int hexValue(char c) {
  if (isDigit(c)) return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// White space of XML, HTTP and MIME: space, tab, CR, LF.
constexpr bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }
// White space of HTML, which adds the form feed.
constexpr bool isHtmlSpace(char c) { return isSpace(c) || c == '\f'; }

inline void lowerInPlace(std::string& s) {
  for (char& c : s) c = toLower(c);
}

inline std::string lowered(std::string_view s) {
  std::string out(s);
  lowerInPlace(out);
  return out;
}

inline bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (toLower(a[i]) != toLower(b[i])) return false;
  }
  return true;
}

}  // namespace dq::ascii
