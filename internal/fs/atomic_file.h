// Files that appear whole or not at all: written under a hidden temporary name
// in the destination's folder, flushed to the medium, and renamed onto the
// name only once complete; every other way out removes the temporary file.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace dq::fs {

class AtomicFile final : public io::Writer {
 public:
  // Creates the temporary file, named `tempPrefix`, a random part and
  // ".part", beside `path` with mode 0666 (narrowed by the umask). Errors
  // name `path`, the name the user knows.
  static Result<std::unique_ptr<AtomicFile>> create(const std::string& path, std::string_view tempPrefix);

  ~AtomicFile() override;  // removes the temporary file unless committed

  Error write(std::string_view data) override;
  // Flushes, syncs and closes the file, then renames it onto the path; with
  // `noReplace` never over a file already there, failing with errExists().
  Error commit(bool noReplace = false);
  // Closes and removes the temporary file.
  void discard();

  const std::string& path() const { return path_; }
  const std::string& tempPath() const { return temp_; }
  // The bytes written so far.
  std::uint64_t size() const { return size_; }

  // The cause of a commit that found its name taken.
  static const Error& errExists();

 private:
  AtomicFile(std::string path, std::string temp, int fd);
  Error flush();
  Error writeOut(std::string_view buffered, std::string_view more);

 public:
  // What the thread that syncs files ahead of their commit knows of this
  // one; guarded by that thread's lock.
  struct Ahead {
    int fd = -1;
    bool queued = false;  // or being synced
    int err = 0;          // of a sync that failed
  };

 private:

  std::string path_;
  std::string temp_;
  int fd_ = -1;
  std::string buf_;
  std::uint64_t size_ = 0;
  std::uint64_t written_ = 0;        // handed to the file
  std::uint64_t writebackFrom_ = 0;  // writeback started below this
  Ahead ahead_;
  bool done_ = false;
};

}  // namespace dq::fs
