// A folder on disk as a read-only file tree, for books that were unpacked.
//
// Symbolic links are never followed, not even to a place inside the folder,
// so nothing outside the folder can be reached through one: listings leave
// links and special files (devices, pipes, sockets) out, and opening or
// asking about a name whose path passes through a link fails.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/fs/tree.h"

namespace dq::fs {

class DirTree final : public Tree {
 public:
  // Fails when `root` is not a readable folder.
  static Result<std::unique_ptr<DirTree>> openDir(const std::string& root);
  ~DirTree() override;

  Result<std::unique_ptr<io::Reader>> open(std::string_view name) override;
  Result<FileInfo> stat(std::string_view name) override;
  Result<std::vector<DirEntry>> readDir(std::string_view name) override;

 private:
  explicit DirTree(int fd) : rootFd_(fd) {}
  int rootFd_;
};

}  // namespace dq::fs
