#include <cerrno>
#include <cstring>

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

class FileSource final : public Source {
 public:
  FileSource(int fd, std::uint64_t size, std::string path) : fd_(fd), size_(size), path_(std::move(path)) {}
  ~FileSource() override { ::close(fd_); }
  std::uint64_t size() const override { return size_; }
  Error readAt(std::span<char> buf, std::uint64_t offset) const override {
    if (offset > size_ || buf.size() > size_ - offset) return pastEnd();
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

 private:
  int fd_;
  std::uint64_t size_;
  std::string path_;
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
