#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <new>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/base/quote.h"
#include "internal/zip/zip.h"

namespace dq::zip {

namespace {

Error pastEnd() { return Error("zip: read past the end of the archive"); }

class MemorySource final : public Source {
 public:
  explicit MemorySource(std::string b) : b_(std::move(b)) {}
  std::uint64_t size() const override { return b_.size(); }
  Error readAt(std::span<char> buf, std::uint64_t offset) const override {
    if (offset > b_.size() || buf.size() > b_.size() - offset) return pastEnd();
    if (!buf.empty()) std::memcpy(buf.data(), b_.data() + offset, buf.size());
    return Error();
  }

 private:
  std::string b_;
};

// A thread's window on the file it last read a little of. A book of many
// small documents is read one entry after the next, and a system call for
// each costs more than the bytes it moves: a small read that goes on where
// the thread's last one ended reads a window ahead, and the reads after it
// are served from there. Windows are read on credit, a window's worth and
// some bytes for each byte asked for, so that small reads in pairs here and
// there (a local header, then its entry, in a directory listed backwards)
// cannot each cost a window; the credit covers the threads that share out a
// book's entries, each of which uses only its part of a window.
struct ReadAhead {
  std::uint64_t source = 0;  // the FileSource's number; 0 for none
  std::uint64_t start = 0;   // where the window lies in that file
  std::uint64_t lastEnd = 0;  // where the thread's last small read of it ended
  std::uint64_t credit = 0;  // bytes that windows may still read
  std::vector<char> window;
};

ReadAhead& readAhead() {
  thread_local ReadAhead a;
  return a;
}

// Numbers that tell sources apart, as an address may be used again.
std::atomic<std::uint64_t> nextSource{1};

class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size, std::string path)
      : fd_(fd), size_(size), path_(std::move(path)), id_(nextSource.fetch_add(1, std::memory_order_relaxed)) {}
  ~FileSource() override { ::close(fd_); }
  std::uint64_t size() const override { return size_; }
  Error readAt(std::span<char> buf, std::uint64_t offset) const override {
    if (offset > size_ || buf.size() > size_ - offset) return pastEnd();
    if (buf.size() > kSmallRead) return readFully(buf, offset);
    ReadAhead& a = readAhead();
    if (a.source != id_) {
      a.source = id_;
      a.window.clear();
      a.lastEnd = offset + 1;  // nothing read yet goes on to anything
      a.credit = kWindow;
    }
    auto inWindow = [&] {
      return offset >= a.start && offset - a.start <= a.window.size() &&
             buf.size() <= a.window.size() - (offset - a.start);
    };
    a.credit = std::min<std::uint64_t>(a.credit + kCreditPerByte * buf.size(), kMostCredit);
    if (offset == a.lastEnd && !inWindow()) {
      const std::uint64_t len = std::min<std::uint64_t>({kWindow, size_ - offset, a.credit});
      a.credit -= len;
      a.start = offset;
      // A window that cannot be had, or a failed read ahead (a file cut short
      // under us), leaves the read itself to fail or not on its own.
      try {
        a.window.resize(static_cast<std::size_t>(len));
      } catch (const std::bad_alloc&) {
        a.window.clear();
      }
      if (readFully(a.window, offset)) a.window.clear();
    }
    a.lastEnd = offset + buf.size();
    if (inWindow()) {
      if (!buf.empty()) std::memcpy(buf.data(), a.window.data() + (offset - a.start), buf.size());
      return Error();
    }
    return readFully(buf, offset);
  }

 private:
  static constexpr std::size_t kSmallRead = 16 * 1024;
  static constexpr std::size_t kWindow = 128 * 1024;
  static constexpr std::uint64_t kCreditPerByte = 16;
  static constexpr std::uint64_t kMostCredit = 4 * kWindow;

  Error readFully(std::span<char> buf, std::uint64_t offset) const {
    std::size_t done = 0;
    while (done < buf.size()) {
      ssize_t n = ::pread(fd_, buf.data() + done, buf.size() - done, static_cast<off_t>(offset + done));
      if (n < 0) {
        if (errno == EINTR) continue;
        return Error("read " + quote(path_) + ": " + std::strerror(errno));
      }
      // The file shrank under us.
      if (n == 0) return pastEnd();
      done += static_cast<std::size_t>(n);
    }
    return Error();
  }

  int fd_;
  std::uint64_t size_;
  std::string path_;
  std::uint64_t id_;
};

}  // namespace

std::unique_ptr<Source> memorySource(std::string bytes) { return std::make_unique<MemorySource>(std::move(bytes)); }

Result<std::unique_ptr<Source>> fileSource(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Error("open " + quote(path) + ": " + std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    Error e("stat " + quote(path) + ": " + std::strerror(errno));
    ::close(fd);
    return e;
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Error("open " + quote(path) + ": not a regular file");
  }
  return std::unique_ptr<Source>(std::make_unique<FileSource>(fd, static_cast<std::uint64_t>(st.st_size), path));
}

}  // namespace dq::zip
