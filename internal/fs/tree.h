// A read-only tree of files addressed by slash-separated relative names, as the
// converter reads a book: a zip archive or a folder on disk. Implementations
// must allow several files to be open and read at once from different threads.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace dq::fs {

struct FileInfo {
  std::string name;          // last element of the path
  std::uint64_t size = 0;
  bool isDir = false;
  std::int64_t mtimeUnixNanos = 0;  // modification time, nanoseconds since 1970 UTC
};

struct DirEntry {
  std::string name;  // one element, no slashes
  bool isDir = false;
};

class Tree {
 public:
  virtual ~Tree() = default;
  // Opens a file for reading; the returned reader closes it when destroyed.
  virtual Result<std::unique_ptr<io::Reader>> open(std::string_view name) = 0;
  virtual Result<FileInfo> stat(std::string_view name) = 0;
  // The entries of a folder ("." is the root), in ascending byte order of name.
  virtual Result<std::vector<DirEntry>> readDir(std::string_view name) = 0;
};

}  // namespace dq::fs
