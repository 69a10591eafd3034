#include "server/names.h"

namespace dropquay {

namespace {

bool fatRefuses(unsigned char c) {
  return c < 0x20 || c == 0x7f || std::string_view("\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos;
}

void trimEnd(std::string& s) {
  while (!s.empty() && (s.back() == '.' || s.back() == ' ')) s.pop_back();
}

// The length of the longest prefix of `s` within `n` bytes that ends on a
// character boundary.
std::size_t utf8Prefix(std::string_view s, std::size_t n) {
  if (n >= s.size()) return s.size();
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) n--;
  return n;
}

}  // namespace

std::string fitName(std::string_view name, std::size_t limit) {
  if (name.size() <= limit) return std::string(name);
  std::size_t ext = std::string_view::npos;
  constexpr std::string_view kepub = ".kepub.epub";
  if (name.size() > kepub.size() && name.ends_with(kepub)) {
    ext = name.size() - kepub.size();
  } else if (std::size_t dot = name.rfind('.'); dot != std::string_view::npos && dot > 0) {
    ext = dot;
  }
  // An "extension" that leaves no room for the name is part of the name.
  if (ext == std::string_view::npos || name.size() - ext >= limit) {
    std::string out(name.substr(0, utf8Prefix(name, limit)));
    trimEnd(out);
    return out;
  }
  std::string_view suffix = name.substr(ext);
  std::string out(name.substr(0, utf8Prefix(name.substr(0, ext), limit - suffix.size())));
  out.append(suffix);
  return out;
}

std::string fatSafeName(std::string_view name) {
  std::string out(name);
  for (char& c : out) {
    if (fatRefuses(static_cast<unsigned char>(c))) c = '_';
  }
  trimEnd(out);
  out = fitName(out);
  trimEnd(out);
  return out;
}

}  // namespace dropquay
