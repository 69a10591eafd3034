// The upload folder as the server owns it: its temporary files, its lock and
// its free space.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/fs/atomic_file.h"

namespace dropquay {

using dq::fs::AtomicFile;

struct Space {
  std::uint64_t free = 0;  // bytes an unprivileged writer may still use
  std::uint64_t total = 0;
};

// The free and total space of the file system that holds `folder`.
dq::Result<Space> folderSpace(const std::string& folder);

// The prefix of every name the server itself makes in the upload folder: its
// temporary files and its lock.
inline constexpr std::string_view kTempPrefix = ".dropquay-";

// True for a name that starts with kTempPrefix in any case: the device's
// storage does not tell case apart, so ".DROPQUAY-lock" is the lock there.
bool isServerName(std::string_view name);

// The upload folder, held by this process for as long as the object lives, so
// that no second server stores into it or removes its temporary files.
class UploadFolder {
 public:
  // The lock file's name inside the folder.
  static constexpr std::string_view kLockName = ".dropquay-lock";

  // Makes the folder (with its parents) when it is missing and takes the lock
  // without waiting; then, since no live server can own one, removes every
  // temporary file in it.
  static dq::Result<std::unique_ptr<UploadFolder>> claim(const std::string& path);

  ~UploadFolder();  // gives the lock up
  UploadFolder(const UploadFolder&) = delete;
  UploadFolder& operator=(const UploadFolder&) = delete;

  // How many temporary files the claim removed.
  int swept() const { return swept_; }

 private:
  UploadFolder(int fd, int swept) : fd_(fd), swept_(swept) {}
  int fd_;
  int swept_;
};

// Removes every temporary file in `folder`: what a crash or a power cut in
// the middle of an upload or a conversion leaves. Only for the folder's owner.
// Returns how many were removed.
int sweepTemps(const std::string& folder);

}  // namespace dropquay
