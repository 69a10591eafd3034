#include "internal/fs/path.h"

#include <vector>

namespace dq::fs {

namespace {

// Whether clean() would give the path back as it is: no empty, "." or ".."
// element, no slash at the end, bar the root itself.
bool alreadyClean(std::string_view path) {
  std::size_t i = path.front() == '/' ? 1 : 0;
  if (i == path.size()) return true;
  for (;;) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    if (el.empty() || el == "." || el == "..") return false;
    if (j == path.size()) return true;
    i = j + 1;
  }
}

}  // namespace

std::string clean(std::string_view path) {
  if (path.empty()) return ".";
  // Most paths of a book are clean already.
  if (alreadyClean(path)) return std::string(path);
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t leadingUp = 0;  // ".." elements that a relative path keeps at its start
  std::size_t i = 0;
  while (i < path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view el = path.substr(i, j - i);
    i = j + 1;
    if (el.empty() || el == ".") continue;
    if (el == "..") {
      if (parts.size() > leadingUp) {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(el);
        ++leadingUp;
      }
      continue;
    }
    parts.push_back(el);
  }
  std::string out;
  if (rooted) out.push_back('/');
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string dir(std::string_view path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  return clean(path.substr(0, slash + 1));
}

std::string base(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  std::size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string join(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return clean(b);
  if (b.empty()) return clean(a);
  std::string s;
  s.reserve(a.size() + 1 + b.size());
  s.append(a);
  s.push_back('/');
  s.append(b);
  // Two clean parts make a clean whole, unless the first is the root.
  if (a != "/" && b.front() != '/' && alreadyClean(a) && alreadyClean(b)) return s;
  return clean(s);
}

bool validPath(std::string_view name) {
  if (name == ".") return true;
  if (name.empty()) return false;
  std::size_t i = 0;
  while (true) {
    std::size_t j = name.find('/', i);
    std::string_view el = name.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (el.empty() || el == "." || el == "..") return false;
    if (j == std::string_view::npos) return true;
    i = j + 1;
  }
}

}  // namespace dq::fs
