/*
 * Gives read access to a folder tree through a descriptor of its root, opened once and held until
 * the tree is destroyed. Names are resolved from that descriptor one element at a time, and a
 * symbolic link below the root is refused rather than followed. Opening, stat and listing share
 * the walk to the parent folder and then act on the last element relative to it, so a folder
 * renamed midway does not redirect the rest of the walk. Descriptors opened on the way are owned
 * by a small wrapper, so early returns close them.
 */
#include "internal/fs/dir_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "internal/fs/path.h"

namespace dq::fs {

namespace {

Error sysError(std::string_view op, std::string_view name, int err) {
  std::string text(op);
  text.push_back(' ');
  text.append(name);
  text.append(": ");
  text.append(std::strerror(err));
  return Error(std::move(text));
}

// Closes a descriptor on every way out.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  // Releasing the source before closing the old descriptor keeps even a self-move intact: the
  // descriptor is taken out, nothing is closed, and it is put back.
  Fd& operator=(Fd&& o) noexcept {
    reset(o.release());
    return *this;
  }
  ~Fd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  void reset(int f = -1) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = f;
  }

 private:
  int fd_ = -1;
};

// Reports the end as an error value with zero bytes, never together with data; an empty buffer
// returns at once, so it is not mistaken for the end.
class FileReader final : public io::Reader {
 public:
  explicit FileReader(Fd fd) : fd_(std::move(fd)) {}
  io::ReadResult read(std::span<char> buf) override {
    if (buf.empty()) return {};
    while (true) {
      ssize_t n = ::read(fd_.get(), buf.data(), buf.size());
      if (n > 0) return {static_cast<std::size_t>(n), Error()};
      if (n == 0) return {0, io::eof()};
      if (errno == EINTR) continue;
      return {0, Error(std::string("read: ") + std::strerror(errno))};
    }
  }

 private:
  Fd fd_;
};

// The folder that holds the last element of `name`, reached one element at a
// time without following links, and that last element.
struct Parent {
  Fd fd;            // -1 means the root itself
  std::string last;  // empty for the root
};

// For "a/b/c" this opens "a" from the root, then "b" from "a", and returns the descriptor of "b"
// with last "c". For a plain "c" no folder is opened and fd stays -1, so callers must fall back to
// the root descriptor.
Result<Parent> walkToParent(int rootFd, std::string_view op, std::string_view name) {
  if (!validPath(name)) return sysError(op, name, EINVAL);
  Parent p;
  if (name == ".") return p;
  std::size_t i = 0;
  while (true) {
    std::size_t j = name.find('/', i);
    if (j == std::string_view::npos) {
      p.last.assign(name.substr(i));
      return p;
    }
    std::string el(name.substr(i, j - i));
    int at = p.fd.get() >= 0 ? p.fd.get() : rootFd;
    int fd = ::openat(at, el.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // A link in place of a folder is reported as not a directory, whichever of the two errors the
    // kernel gives.
    if (fd < 0) return sysError(op, name, errno == ELOOP ? ENOTDIR : errno);
    // Closes the previous folder, which is no longer needed once its child is open.
    p.fd.reset(fd);
    i = j + 1;
  }
}

Result<Fd> openFolder(int rootFd, std::string_view op, std::string_view name) {
  Result<Parent> p = walkToParent(rootFd, op, name);
  if (!p) return p.error();
  int at = p->fd.get() >= 0 ? p->fd.get() : rootFd;
  // Opening "." gives the root a descriptor of its own, with its own read position, so the caller
  // may close it without touching the tree's.
  const char* el = p->last.empty() ? "." : p->last.c_str();
  int fd = ::openat(at, el, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return sysError(op, name, errno == ELOOP ? ENOTDIR : errno);
  return Fd(fd);
}

}  // namespace

Result<std::unique_ptr<DirTree>> DirTree::openDir(const std::string& root) {
  // The root itself may be a symbolic link; links are refused only beneath it.
  int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return sysError("open", root, errno);
  return std::unique_ptr<DirTree>(new DirTree(fd));
}

DirTree::~DirTree() { ::close(rootFd_); }

Result<std::unique_ptr<io::Reader>> DirTree::open(std::string_view name) {
  Result<Parent> p = walkToParent(rootFd_, "open", name);
  if (!p) return p.error();
  if (p->last.empty()) return sysError("open", name, EISDIR);
  // O_NONBLOCK keeps a named pipe from blocking the open; only regular files
  // are read.
  int fd = ::openat(p->fd.get() >= 0 ? p->fd.get() : rootFd_, p->last.c_str(),
                    O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return sysError("open", name, errno);
  Fd file(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return sysError("open", name, errno);
  if (S_ISDIR(st.st_mode)) return sysError("open", name, EISDIR);
  if (!S_ISREG(st.st_mode)) return Error("open " + std::string(name) + ": not a regular file");
  // The flag has served its purpose once the file is known to be regular, so reads go on in
  // blocking mode.
  int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::unique_ptr<io::Reader>(new FileReader(std::move(file)));
}

Result<FileInfo> DirTree::stat(std::string_view name) {
  Result<Parent> p = walkToParent(rootFd_, "stat", name);
  if (!p) return p.error();
  struct stat st;
  int at = p->fd.get() >= 0 ? p->fd.get() : rootFd_;
  const char* el = p->last.empty() ? "." : p->last.c_str();
  if (::fstatat(at, el, &st, AT_SYMLINK_NOFOLLOW) != 0) return sysError("stat", name, errno);
  if (S_ISLNK(st.st_mode)) return Error("stat " + std::string(name) + ": is a symbolic link");
  FileInfo info;
  info.name = base(name);
  info.size = static_cast<std::uint64_t>(st.st_size);
  info.isDir = S_ISDIR(st.st_mode);
  info.mtimeUnixNanos = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  return info;
}

Result<std::vector<DirEntry>> DirTree::readDir(std::string_view name) {
  Result<Fd> fd = openFolder(rootFd_, "open", name);
  if (!fd) return fd.error();
  int dfd = fd->get();
  DIR* d = ::fdopendir(dfd);
  // On failure the descriptor still belongs to the wrapper, which closes it.
  if (!d) return sysError("readdir", name, errno);
  fd->release();  // the stream owns it now
  std::vector<DirEntry> out;
  Error err;
  while (true) {
    // readdir returns null both at the end and on failure; only errno, cleared beforehand, tells
    // them apart.
    errno = 0;
    struct dirent* e = ::readdir(d);
    if (!e) {
      if (errno) err = sysError("readdir", name, errno);
      break;
    }
    std::string_view n(e->d_name);
    if (n == "." || n == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      // Some file systems leave the type unknown, so it is looked up; an entry that cannot be
      // examined, such as one just removed, is skipped.
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : DT_UNKNOWN;
    }
    // Links, pipes, sockets and devices are left out of the listing.
    if (type != DT_DIR && type != DT_REG) continue;
    out.push_back(DirEntry{std::string(n), type == DT_DIR});
  }
  ::closedir(d);
  // A listing cut short by an error is dropped, not returned in part.
  if (err) return err;
  std::sort(out.begin(), out.end(), [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

}  // namespace dq::fs
