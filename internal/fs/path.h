// Slash-separated paths as they name files inside a book, handled lexically
// (nothing here looks at a disk).
#pragma once

#include <string>
#include <string_view>

namespace dq::fs {

// The shortest equivalent path: repeated slashes folded, "." elements removed,
// ".." elements resolved against the element before them (kept at the start
// of a relative path, dropped at the root), no trailing slash. "" gives ".".
std::string clean(std::string_view path);

// Everything before the last "/", cleaned; "." when there is no "/".
std::string dir(std::string_view path);

// The last element: trailing slashes removed, then what follows the last "/".
// "" gives "." and a path of slashes only gives "/".
std::string base(std::string_view path);

// clean(a + "/" + b); an empty side is left out.
std::string join(std::string_view a, std::string_view b);

// True for a name a tree accepts: "." or slash-separated elements that are
// neither empty nor "." nor "..", with no leading or trailing slash.
bool validPath(std::string_view name);

}  // namespace dq::fs
