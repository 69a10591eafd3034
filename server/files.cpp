/*
 * Takes possession of the upload folder and reports on its file system. UploadFolder::claim
 * creates the folder, locks a file in it and only then sweeps, because before the lock is held the
 * temporary files may belong to a running server.
 */
#include "server/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "internal/base/oserror.h"
#include "internal/base/ascii.h"

namespace dropquay {

dq::Result<Space> folderSpace(const std::string& folder) {
  struct statvfs vfs {};
  if (::statvfs(folder.c_str(), &vfs) != 0) return dq::osError("statfs", folder, errno);
  Space s;
  // Block counts are in units of f_frsize; the cast makes the product 64 bits wide even where the
  // fields are narrower.
  s.free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
  s.total = static_cast<std::uint64_t>(vfs.f_blocks) * vfs.f_frsize;
  return s;
}

bool isServerName(std::string_view name) {
  return name.size() >= kTempPrefix.size() && dq::ascii::equalFold(name.substr(0, kTempPrefix.size()), kTempPrefix);
}

int sweepTemps(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return 0;
  int removed = 0;
  while (dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // The lock file has the same prefix but not this ending, so a sweep leaves it alone.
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
  // Starting at 1 skips the slash of an absolute path: "/a/b" tries "/a", then "/a/b".
  for (std::size_t at = 1;; at++) {
    at = path.find('/', at);
    std::string prefix = path.substr(0, at);
    if (!prefix.empty() && ::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
      return dq::osError("mkdir", prefix, errno);
    }
    if (at == std::string::npos) break;
  }
  // EEXIST is also what mkdir gives for a plain file, so the finished path still has to prove a
  // folder.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return dq::osError("stat", path, errno);
  if (!S_ISDIR(st.st_mode)) return dq::osError("mkdir", path, ENOTDIR);
  return dq::Error();
}

}  // namespace

dq::Result<std::unique_ptr<UploadFolder>> UploadFolder::claim(const std::string& path) {
  if (auto e = makeFolders(path)) return e;
  std::string lock = path + "/" + std::string(kLockName);
  int fd = ::open(lock.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
  if (fd < 0) return dq::osError("open", lock, errno);
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, since close may overwrite errno.
    int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) return dq::Error("upload folder " + path + " is in use by another server");
    return dq::osError("lock", lock, err);
  }
  return std::unique_ptr<UploadFolder>(new UploadFolder(fd, sweepTemps(path)));
}

// Closing the descriptor releases the lock; the file itself stays for the next claim.
UploadFolder::~UploadFolder() { ::close(fd_); }

}  // namespace dropquay
