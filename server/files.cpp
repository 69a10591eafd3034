#include "server/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <cstdio>
#include <random>

#include "server/oserror.h"

namespace dropquay {

namespace {

// An upload arrives a 64 KiB piece at a time: one piece per write, and no more
// held per file, since many may be arriving at once.
constexpr std::size_t kBufferSize = 64 * 1024;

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

}  // namespace

AtomicFile::AtomicFile(std::string path, std::string temp, int fd)
    : path_(std::move(path)), temp_(std::move(temp)), fd_(fd) {
  buf_.reserve(kBufferSize);
}

dq::Result<std::unique_ptr<AtomicFile>> AtomicFile::create(const std::string& path) {
  std::string folder = folderOf(path);
  // The temporary name is short; a name the folder cannot hold must fail
  // now, not at the rename after the whole book has been written.
  if (path.size() - folder.size() > NAME_MAX) return osError("open", path, ENAMETOOLONG);
  for (int attempt = 0;; attempt++) {
    std::string temp = folder + std::string(kTempPrefix) + randomSuffix() + ".part";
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

dq::Error AtomicFile::flush() {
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
  buf_.clear();
  return dq::Error();
}

dq::Error AtomicFile::write(std::string_view data) {
  if (done_) return dq::Error("write " + path_ + ": file already closed");
  while (!data.empty()) {
    std::size_t room = kBufferSize - buf_.size();
    std::size_t n = std::min(room, data.size());
    buf_.append(data.substr(0, n));
    data.remove_prefix(n);
    if (buf_.size() == kBufferSize) {
      if (auto e = flush()) return e;
    }
  }
  return dq::Error();
}

dq::Error AtomicFile::commit() {
  if (done_) return dq::Error("close " + path_ + ": file already closed");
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
  if (::rename(temp_.c_str(), path_.c_str()) != 0) {
    int err = errno;
    discard();
    return osError("rename", path_, err);
  }
  done_ = true;
  return dq::Error();
}

dq::Result<Space> folderSpace(const std::string& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return osError("statfs", folder, errno);
  Space s;
  s.free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  s.total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  return s;
}

bool isServerName(std::string_view name) {
  if (name.size() < kTempPrefix.size()) return false;
  for (std::size_t i = 0; i < kTempPrefix.size(); i++) {
    char c = name[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kTempPrefix[i]) return false;
  }
  return true;
}

int sweepTemps(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (!name.starts_with(kTempPrefix) || !name.ends_with(".part")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (::unlinkat(::dirfd(d), e->d_name, 0) == 0) removed++;
  }
  ::closedir(d);
  return removed;
}

namespace {

// mkdir -p: each missing folder on the way, made with 0777 less the umask.
dq::Error makeFolders(const std::string& path) {
  for (std::size_t at = 1;; at++) {
    at = path.find('/', at);
    std::string prefix = path.substr(0, at);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return osError("mkdir", prefix, errno);
    }
    if (at == std::string::npos) break;
  }
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return osError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return osError("mkdir", path, ENOTDIR);
  return dq::Error();
}

}  // namespace

dq::Result<std::unique_ptr<UploadFolder>> UploadFolder::claim(const std::string& path) {
  if (auto e = makeFolders(path)) return e;
  std::string lock = path + "/" + std::string(kLockName);
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return osError("open", lock, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return dq::Error("upload folder " + path + " is in use by another server");
    return osError("lock", lock, err);
  }
  return std::unique_ptr<UploadFolder>(new UploadFolder(fd, sweepTemps(path)));
}

UploadFolder::~UploadFolder() { ::close(fd_); }

}  // namespace dropquay
