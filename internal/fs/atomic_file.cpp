#include "internal/fs/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <random>

#include "internal/base/oserror.h"

namespace dq::fs {

namespace {

// An upload arrives a 64 KiB piece at a time: one piece per write, and no more
// held per file, since many may be arriving at once.
constexpr std::size_t kBufferSize = 64 * 1024;

// How far the written bytes may run ahead of the medium before their
// writeback is started. Started as the file grows, the disk works while the
// rest is still being made, so the sync at the commit waits only for the
// tail, and dirty pages never pile up in a small memory.
constexpr std::uint64_t kWritebackStep = 1024 * 1024;

std::string folderOf(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  return path.substr(0, slash + 1);
}

std::string randomSuffix() {
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::mt19937_64 rng{std::random_device{}() ^
                                   static_cast<std::uint64_t>(
                                       std::chrono::steady_clock::now().time_since_epoch().count())};
  char buf[40];
  std::snprintf(buf, sizeof buf, "%016llx%llx", static_cast<unsigned long long>(rng()),
                static_cast<unsigned long long>(counter.fetch_add(1)));
  return buf;
}

// Moves the finished file onto its name; with `noReplace`, never over an
// existing file (EEXIST then). Where the kernel or the file system lacks the
// atomic form, a hard link serves, and last a check just before the rename.
int place(const std::string& tmp, const std::string& path, bool noReplace) {
  if (!noReplace) return ::rename(tmp.c_str(), path.c_str());
  if (::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE) == 0) return 0;
  if (errno != EINVAL && errno != ENOSYS) return -1;
  if (::link(tmp.c_str(), path.c_str()) == 0) {
    ::unlink(tmp.c_str());
    return 0;
  }
  if (errno == EEXIST) return -1;
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) {
    errno = EEXIST;
    return -1;
  }
  return ::rename(tmp.c_str(), path.c_str());
}

}  // namespace

const Error& AtomicFile::errExists() {
  static const Error e("file exists");
  return e;
}

AtomicFile::AtomicFile(std::string path, std::string temp, int fd)
    : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {
  buf_.reserve(kBufferSize);
}

Result<std::unique_ptr<AtomicFile>> AtomicFile::create(const std::string& path, std::string_view tempPrefix) {
  std::string folder = folderOf(path);
  // The temporary name is short; a name the folder cannot hold must fail
  // now, not at the rename after the whole book has been written.
  if (path.size() - folder.size() > NAME_MAX) return osError("open", path, ENAMETOOLONG);
  for (int attempt = 0;; attempt++) {
    std::string temp = folder + std::string(tempPrefix) + randomSuffix() + ".part";
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
    if (fd >= 0) return std::unique_ptr<AtomicFile>(new AtomicFile(path, std::move(temp), fd));
    if (errno == EINTR || (errno == EEXIST && attempt < 16)) continue;
    return osError("open", path, errno);
  }
}

AtomicFile::~AtomicFile() { discard(); }

void AtomicFile::discard() {
  if (done_) return;
  done_ = true;
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
}

Error AtomicFile::flush() {
  std::size_t off = 0;
  while (off < buf_.size()) {
    ssize_t n = ::write(fd_, buf_.data() + off, buf_.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      buf_.clear();
      return osError("write", path_, err);
    }
    off += static_cast<std::size_t>(n);
  }
  written_ += buf_.size();
  buf_.clear();
  if (written_ - writebackFrom_ >= kWritebackStep) {
    // Only a hint: whatever it fails to start, the sync at the commit does,
    // and reports.
    ::sync_file_range(fd_, static_cast<off_t>(writebackFrom_), static_cast<off_t>(written_ - writebackFrom_),
                      SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = written_;
  }
  return Error();
}

Error AtomicFile::write(std::string_view data) {
  if (done_) return Error("write " + path_ + ": file already closed");
  size_ += data.size();
  while (!data.empty()) {
    std::size_t room = kBufferSize - buf_.size();
    std::size_t n = std::min(room, data.size());
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (buf_.size() == kBufferSize) {
      if (auto e = flush()) return e;
    }
  }
  return Error();
}

Error AtomicFile::commit(bool noReplace) {
  if (done_) return Error("close " + path_ + ": file already closed");
  if (auto e = flush()) {
    discard();
    return e;
  }
  // The data must be on the medium before the name points at it, or a power
  // cut could leave an empty book under a name that had a whole one.
  if (::fsync(fd_) != 0) {
    int err = errno;
    discard();
    return osError("sync", path_, err);
  }
  int fd = fd_;
  fd_ = -1;
  if (::close(fd) != 0) {
    int err = errno;
    discard();
    return osError("close", path_, err);
  }
  if (place(temp_, path_, noReplace) != 0) {
    int err = errno;
    discard();
    if (err == EEXIST && noReplace) return Error::wrap("rename " + path_, errExists());
    return osError("rename", path_, err);
  }
  done_ = true;
  return Error();
}

}  // namespace dq::fs
