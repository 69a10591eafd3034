// Stored file names that the device's FAT user storage can hold, made the same
// way on every file system so that what is stored here is what is stored
// there.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace dropquay {

// The longest file name, in bytes, that the upload folder holds.
inline constexpr std::size_t kMaxNameBytes = 255;

// `name` with each of \ : * ? " < > | and every control character replaced
// by "_", trailing dots and spaces removed, and cut to fit (see fitName).
// Empty when nothing is left.
std::string fatSafeName(std::string_view name);

// A name longer than `limit` bytes cut before its extension, on a UTF-8
// character boundary, so that the start of the name and the whole extension
// survive. ".kepub.epub" counts as one extension, so a cut never turns a
// KEPUB name into one that is converted again.
std::string fitName(std::string_view name, std::size_t limit = kMaxNameBytes);

}  // namespace dropquay
