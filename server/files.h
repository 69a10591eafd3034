// Files that appear whole or not at all: written under a hidden temporary name
// in the destination's folder and renamed onto it only once complete.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace dropquay {

class AtomicFile final : public dq::io::Writer {
 public:
  // Creates the temporary file beside `path` with mode 0666 (narrowed by the
  // umask). Errors name `path`, the name the user knows.
  static dq::Result<std::unique_ptr<AtomicFile>> create(const std::string& path);

  ~AtomicFile() override;  // removes the temporary file unless committed

  dq::Error write(std::string_view data) override;
  // Flushes, syncs and closes the file, then renames it onto the path.
  dq::Error commit();
  // Closes and removes the temporary file.
  void discard();

  const std::string& path() const { return path_; }
  const std::string& tempPath() const { return temp_; }

 private:
  AtomicFile(std::string path, std::string temp, int fd);
  dq::Error flush();

  std::string path_;
  std::string temp_;
  int fd_ = -1;
  std::string buf_;
  bool done_ = false;
};

struct Space {
  std::uint64_t free = 0;  // bytes an unprivileged writer may still use
  std::uint64_t total = 0;
};

// The free and total space of the file system that holds `folder`.
dq::Result<Space> folderSpace(const std::string& folder);

// The prefix of every temporary name, so that leftovers are recognisable.
inline constexpr std::string_view kTempPrefix = ".dropquay-";

// Removes temporary files in `folder` untouched for `maxAgeSeconds`: what a
// power cut or crash in the middle of an upload leaves. A file still being
// written is touched continually and stays. Returns how many were removed.
int sweepStaleTemps(const std::string& folder, long maxAgeSeconds);

}  // namespace dropquay
