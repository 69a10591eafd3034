// The static-file side of the server: finding a file under the web folder
// without ever leaving it, content types, HTTP dates and byte ranges.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace dropquay {

// An open regular file under the web folder.
struct StaticFile {
  int fd = -1;
  std::uint64_t size = 0;
  std::time_t mtime = 0;
  std::string path;

  StaticFile() = default;
  StaticFile(const StaticFile&) = delete;
  StaticFile& operator=(const StaticFile&) = delete;
  StaticFile(StaticFile&& o) noexcept;
  StaticFile& operator=(StaticFile&& o) noexcept;
  ~StaticFile();
};

// Opens `rel` (a decoded, slash-separated name below the root) when it is a
// regular file whose real location, symbolic links resolved, lies inside the
// root. Anything else, folders included, is "not found".
std::optional<StaticFile> openStatic(const std::string& root, std::string_view rel);

// Opens a regular file for reading without following a link at its last
// element, and without hanging on a FIFO; nullopt for anything else.
std::optional<StaticFile> openRegular(const std::string& path);

// The content type for a file name, by its extension.
std::string contentTypeFor(std::string_view name);

// "Mon, 02 Jan 2006 15:04:05 GMT".
std::string httpDate(std::time_t t);
// Parses the three date forms of HTTP; nullopt when it is none of them.
std::optional<std::time_t> parseHttpDate(std::string_view s);

struct ByteRange {
  std::uint64_t start = 0;
  std::uint64_t length = 0;
};

enum class RangeKind { Whole, Partial, Unsatisfiable };
struct RangePlan {
  RangeKind kind = RangeKind::Whole;
  ByteRange range;
};

// Plans the answer to a Range header for a file of `size` bytes. One range is
// served as 206; several, or a header that does not parse, get the whole file;
// a range wholly past the end is 416.
RangePlan planRange(std::string_view header, std::uint64_t size);

}  // namespace dropquay
