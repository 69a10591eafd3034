// Lower case by the full Unicode mapping, for matching entry names without
// regard to letter case.
#pragma once

#include <string>
#include <string_view>

namespace kepub {

// Every character mapped to its full lower case (so "İ" becomes "i̇" and "ẞ"
// becomes "ß"); bytes that are not valid UTF-8 are kept as they are.
std::string lowerFull(std::string_view s);

}  // namespace kepub
