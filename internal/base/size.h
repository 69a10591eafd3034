// Byte sizes as people write them on a command line.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace dq {

// A whole number of bytes, optionally followed by K, M or G (powers of 1024,
// either case, an "iB" after them allowed): "4096", "32M", "1GiB". None for
// anything else, for zero and for sizes past 2^63.
std::optional<std::uint64_t> parseSize(std::string_view text);

}  // namespace dq
