#include "internal/fs/atomic_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <mutex>
#include <new>
#include <random>
#include <system_error>
#include <thread>

#include "internal/base/oserror.h"

namespace dq::fs {

namespace {

// An upload arrives a 64 KiB piece at a time: one piece per write, and no more
// held per file, since many may be arriving at once.
constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kDirectWrite = 16 * 1024;

// How far the written bytes may run ahead of the medium before their
// writeback is started, and the size from which a file is synced ahead of
// its commit (see SyncAhead). Started as the file grows, the disk works
// while the rest is still being made, so the sync at the commit waits only
// for the tail, and dirty pages never pile up in a small memory.
constexpr std::uint64_t kWritebackStep = 1024 * 1024;

// Syncs files ahead of their commit, one at a time, on one thread for the
// whole process, started on first use. Written back is not yet lasting: a
// disk that caches writes (a virtual one, say) makes them so only when synced,
// in time that grows with them (about 1.5 ms a MiB on one), which the
// commit's sync then waited for; this thread has most of it done while the
// rest is still being made. Each is only a head start: the commit still
// syncs, and fails on any failure seen here.
class SyncAhead {
 public:
  static SyncAhead& get() {
    static SyncAhead* const s = new SyncAhead;  // never destroyed: its thread may outlive main
    return *s;
  }

  // Queues the file unless it is queued or being synced.
  void request(AtomicFile::Ahead& a) noexcept {
    std::lock_guard<std::mutex> lock(mu_);
    if (a.queued || !start()) return;
    try {
      queue_.push_back(&a);
    } catch (const std::bad_alloc&) {
      return;
    }
    a.queued = true;
    work_.notify_one();
  }

  // Takes the file out of the queue and waits for a sync of it under way:
  // after this, nothing here touches it.
  void forget(AtomicFile::Ahead& a) noexcept {
    std::unique_lock<std::mutex> lock(mu_);
    if (!a.queued) return;
    for (auto it = queue_.begin(); it != queue_.end(); ++it) {
      if (*it == &a) {
        queue_.erase(it);
        a.queued = false;
        return;
      }
    }
    done_.wait(lock, [&] { return !a.queued; });
  }

 private:
  // Under the lock. False when no thread can be had: the files then go
  // without.
  bool start() noexcept {
    if (started_ || failed_) return started_;
    try {
      std::thread([this] { run(); }).detach();
      started_ = true;
    } catch (const std::system_error&) {
      failed_ = true;
    } catch (const std::bad_alloc&) {
      failed_ = true;
    }
    return started_;
  }

  void run() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !queue_.empty(); });
      AtomicFile::Ahead* a = queue_.front();
      queue_.pop_front();
      const int fd = a->fd;
      lock.unlock();
      const int err = ::fdatasync(fd) == 0 ? 0 : errno;
      lock.lock();
      if (err != 0 && a->err == 0) a->err = err;
      a->queued = false;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<AtomicFile::Ahead*> queue_;
  bool started_ = false, failed_ = false;
};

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
  ahead_.fd = fd;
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
  SyncAhead::get().forget(ahead_);
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  ::unlink(temp_.c_str());
}

Error AtomicFile::flush() {
  Error e = writeOut(buf_, {});
  buf_.clear();
  return e;
}

// The buffered bytes and then `more`, in one call where the system takes
// them all.
Error AtomicFile::writeOut(std::string_view buffered, std::string_view more) {
  const std::size_t total = buffered.size() + more.size();
  while (!buffered.empty() || !more.empty()) {
    iovec io[2] = {{const_cast<char*>(buffered.data()), buffered.size()}, {const_cast<char*>(more.data()), more.size()}};
    const int first = buffered.empty() ? 1 : 0;
    ssize_t n = ::writev(fd_, io + first, 2 - first);
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("write", path_, errno);
    }
    std::size_t done = static_cast<std::size_t>(n);
    const std::size_t fromBuffered = std::min(done, buffered.size());
    buffered.remove_prefix(fromBuffered);
    more.remove_prefix(done - fromBuffered);
  }
  written_ += total;
  if (written_ - writebackFrom_ >= kWritebackStep) {
    // Only a hint: whatever it fails to start, the sync at the commit does,
    // and reports.
    ::sync_file_range(fd_, static_cast<off_t>(writebackFrom_), static_cast<off_t>(written_ - writebackFrom_),
                      SYNC_FILE_RANGE_WRITE);
    writebackFrom_ = written_;
  }
  // One after another while the file grows, since the thread takes a new
  // request only once the last is done; a small file goes without.
  if (written_ >= kWritebackStep) SyncAhead::get().request(ahead_);
  return Error();
}

Error AtomicFile::write(std::string_view data) {
  if (done_) return Error("write " + path_ + ": file already closed");
  size_ += data.size();
  // Bytes that fill the buffer, or a piece large enough to be worth a call of
  // its own, go out with the buffered ones without being copied in first.
  if (buf_.size() + data.size() >= kBufferSize || data.size() >= kDirectWrite) {
    Error e = writeOut(buf_, data);
    buf_.clear();
    return e;
  }
  buf_.append(data);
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
  int err = ::fsync(fd_) == 0 ? 0 : errno;
  SyncAhead::get().forget(ahead_);
  // A failure the sync ahead saw may not be seen again.
  if (err == 0) err = ahead_.err;
  if (err != 0) {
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
