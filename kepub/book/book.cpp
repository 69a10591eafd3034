#include "kepub/book/book.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "internal/fs/atomic_file.h"
#include "internal/fs/dir_tree.h"
#include "kepub/convert/zip_tree.h"

namespace kepub {

namespace {

namespace fs = std::filesystem;

dq::Error osError(const std::string& op, const std::string& path) {
  return dq::Error(op + " " + path + ": " + std::strerror(errno));
}

// Writes to a descriptor through a buffer of its own.
class FileSink final : public dq::io::Writer {
 public:
  FileSink(int fd, std::string path) : fd_(fd), path_(std::move(path)) { buf_.reserve(kSize); }
  dq::Error write(std::string_view data) override {
    if (buf_.size() + data.size() > kSize) {
      if (dq::Error e = flush()) return e;
      if (data.size() >= kSize) return writeAll(data);
    }
    buf_.append(data);
    return dq::Error();
  }
  dq::Error flush() {
    dq::Error e = writeAll(buf_);
    buf_.clear();
    return e;
  }

 private:
  static constexpr std::size_t kSize = 256 * 1024;
  dq::Error writeAll(std::string_view data) {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return osError("write", path_);
      }
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return dq::Error();
  }
  int fd_;
  std::string path_;
  std::string buf_;
};

// Closes a descriptor when it goes out of scope.
struct Fd {
  int fd = -1;
  explicit Fd(int f = -1) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Waits on a pipe, a terminal or a socket without outliving a cancellation:
// signals are taken by a thread of their own, so a blocked read or write would
// never see one.
class Waiter {
 public:
  explicit Waiter(const dq::Context& ctx) : ctx_(ctx), wake_(::eventfd(0, EFD_CLOEXEC)) {
    if (wake_.fd >= 0) {
      int fd = wake_.fd;
      handle_ = ctx_.onCancel([fd] {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t n = ::write(fd, &one, sizeof one);
      });
    }
  }
  ~Waiter() {
    if (wake_.fd >= 0) ctx_.removeOnCancel(handle_);
  }
  // Returns once `fd` is ready for `events`; the cancellation cause if the
  // context is cancelled first.
  dq::Error wait(int fd, short events, const std::string& what) {
    pollfd fds[2] = {{fd, events, 0}, {wake_.fd, POLLIN, 0}};
    while (true) {
      if (ctx_.cancelled()) return ctx_.err();
      int n = ::poll(fds, wake_.fd >= 0 ? 2 : 1, wake_.fd >= 0 ? -1 : 100);
      if (n < 0 && errno != EINTR) return osError("wait for", what);
      if (n > 0 && fds[0].revents != 0) return dq::Error();
    }
  }

 private:
  dq::Context ctx_;
  Fd wake_;
  std::uint64_t handle_ = 0;
};

// A temporary file in the temporary folder, removed when it goes out of scope
// unless released.
struct TempFile {
  std::string path;
  Fd file;
  ~TempFile() {
    if (!path.empty()) ::unlink(path.c_str());
  }
  dq::Error create(const std::string& stem) {
    std::error_code ec;
    fs::path dir = fs::temp_directory_path(ec);
    if (ec) return dq::Error("find the temporary folder: " + ec.message());
    std::string p = (dir / (stem + "-XXXXXX")).string();
    file.fd = ::mkostemp(p.data(), O_CLOEXEC);
    if (file.fd < 0) return osError("create temporary file in", dir.string());
    path = p;
    return dq::Error();
  }
  void unlinkNow() {
    ::unlink(path.c_str());
    path.clear();
  }
};

std::string sizeText(std::uint64_t n) {
  if (n >= (1ull << 30) && n % (1ull << 30) == 0) return std::to_string(n >> 30) + " GiB";
  if (n >= (1ull << 20) && n % (1ull << 20) == 0) return std::to_string(n >> 20) + " MiB";
  return std::to_string(n) + " bytes";
}

struct Opened {
  std::unique_ptr<EntrySource> tree;
  std::uint64_t bytes = 0;
};

// A book on standard input. A regular file is read where it is; anything else
// is copied, up to `limit` bytes, into a temporary file that the zip reader
// can seek in.
dq::Result<Opened> openStdin(const dq::Context& ctx, int fd, std::uint64_t limit, std::uint64_t maxDocumentSize) {
  struct stat st;
  if (::fstat(fd, &st) != 0) return osError("open", "standard input");
  if (S_ISREG(st.st_mode) && ::lseek(fd, 0, SEEK_CUR) == 0) {
    // Without /proc the file is copied like a pipe.
    if (auto src = dq::zip::fileSource("/proc/self/fd/" + std::to_string(fd))) {
      auto t = ZipTree::open(std::move(src).value(), maxDocumentSize);
      if (!t) return t.error();
      return Opened{std::move(t).value(), static_cast<std::uint64_t>(st.st_size)};
    }
  }

  TempFile tmp;
  if (dq::Error e = tmp.create("lumquist-stdin")) return e;
  Waiter waiter(ctx);
  std::uint64_t total = 0;
  std::string buf(256 * 1024, '\0');
  while (true) {
    if (dq::Error e = waiter.wait(fd, POLLIN, "standard input")) return e;
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return osError("read", "standard input");
    }
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > limit) {
      return dq::Error("standard input holds more than " + sizeText(limit) +
                       "; convert the book from a file instead");
    }
    std::string_view chunk(buf.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      ssize_t w = ::write(tmp.file.fd, chunk.data(), chunk.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return osError("write", tmp.path);
      }
      chunk.remove_prefix(static_cast<std::size_t>(w));
    }
  }
  auto src = dq::zip::fileSource(tmp.path);
  if (!src) return src.error();
  // The reader keeps its own descriptor, so the name can go at once.
  tmp.unlinkNow();
  auto t = ZipTree::open(std::move(src).value(), maxDocumentSize);
  if (!t) return t.error();
  return Opened{std::move(t).value(), total};
}

dq::Result<Opened> openInput(const dq::Context& ctx, const std::string& input, const BookOptions& opts,
                             std::uint64_t maxDocumentSize) {
  if (input == kStdio) return openStdin(ctx, opts.stdinFd, opts.maxStdinBytes, maxDocumentSize);
  struct stat st;
  if (::stat(input.c_str(), &st) != 0) return osError("open", input);
  if (S_ISDIR(st.st_mode)) {
    auto t = dq::fs::DirTree::openDir(input);
    if (!t) return t.error();
    return Opened{std::make_unique<FolderSource>(std::move(t).value(), maxDocumentSize), 0};
  }
  if (S_ISREG(st.st_mode)) {
    auto t = ZipTree::openFile(input, maxDocumentSize);
    if (!t) return t.error();
    return Opened{std::move(t).value(), static_cast<std::uint64_t>(st.st_size)};
  }
  return dq::Error("open " + input + ": not a file or folder");
}

std::int64_t mtimeNanos(const struct stat& st) {
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

// The size of a file input, or of the files in a folder input, and the time
// of its latest change: for a folder, of the folder or anything in it, since
// a changed chapter changes no folder's time.
struct InputFacts {
  bool known = false;
  std::uint64_t bytes = 0;
  std::int64_t newest = 0;
};

InputFacts inputFacts(const std::string& input) {
  InputFacts f;
  struct stat st;
  if (input == kStdio || ::stat(input.c_str(), &st) != 0) return f;
  f.newest = mtimeNanos(st);
  if (!S_ISDIR(st.st_mode)) {
    f.bytes = static_cast<std::uint64_t>(st.st_size);
    f.known = true;
    return f;
  }
  std::error_code ec;
  for (fs::recursive_directory_iterator it(input, ec), end; !ec && it != end; it.increment(ec)) {
    if (::lstat(it->path().c_str(), &st) != 0) return f;
    f.newest = std::max(f.newest, mtimeNanos(st));
    if (S_ISREG(st.st_mode)) f.bytes += static_cast<std::uint64_t>(st.st_size);
  }
  f.known = !ec;
  return f;
}

// Copies the finished book from `from` to standard output.
dq::Error sendToStdout(const dq::Context& ctx, int from, int to) {
  if (::lseek(from, 0, SEEK_SET) != 0) return osError("rewind", "the finished book");
  struct stat st;
  if (::fstat(to, &st) != 0) return osError("write", "standard output");
  // A write to a pipe bigger than what poll promises could block past a
  // cancellation.
  const std::size_t chunk = S_ISREG(st.st_mode) ? 256 * 1024 : PIPE_BUF;
  Waiter waiter(ctx);
  std::string buf(256 * 1024, '\0');
  while (true) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return osError("read", "the finished book");
    }
    if (n == 0) return dq::Error();
    std::string_view left(buf.data(), static_cast<std::size_t>(n));
    while (!left.empty()) {
      if (dq::Error e = waiter.wait(to, POLLOUT, "standard output")) return e;
      ssize_t w = ::write(to, left.data(), std::min(left.size(), chunk));
      if (w < 0) {
        if (errno == EINTR || errno == EAGAIN) continue;
        return osError("write", "standard output");
      }
      left.remove_prefix(static_cast<std::size_t>(w));
    }
  }
}

// Converts into the open file `fd`, then syncs it.
dq::Error convertInto(const Converter& c, const dq::Context& ctx, EntrySource& tree, int fd,
                      const std::string& path, std::uint64_t& bytes) {
  FileSink sink(fd, path);
  if (dq::Error e = c.Convert(ctx, sink, tree)) return e;
  if (dq::Error e = sink.flush()) return e;
  struct stat st;
  if (::fstat(fd, &st) == 0) bytes = static_cast<std::uint64_t>(st.st_size);
  return dq::Error();
}

dq::Error convertToStdout(const Converter& c, const dq::Context& ctx, EntrySource& tree, int to,
                          std::uint64_t& bytes) {
  TempFile tmp;
  if (dq::Error e = tmp.create("lumquist-out")) return e;
  // Nothing needs the name: the book is read back through the descriptor.
  tmp.unlinkNow();
  if (dq::Error e = convertInto(c, ctx, tree, tmp.file.fd, "temporary file", bytes)) return e;
  return sendToStdout(ctx, tmp.file.fd, to);
}

// Writes the file `output`; returns with `exists` set when noClobber finds
// one there at the end.
dq::Error convertToFile(const Converter& c, const dq::Context& ctx, EntrySource& tree, const std::string& output,
                        bool noClobber, bool& exists, std::uint64_t& bytes) {
  std::string name = fs::path(output).filename().string();
  auto file = dq::fs::AtomicFile::create(output, "." + name + ".tmp-");
  if (!file) return file.error();
  dq::fs::AtomicFile& out = **file;
  if (dq::Error e = c.Convert(ctx, out, tree)) return e;
  // The last moment to give up: a cancelled book never appears.
  if (ctx.cancelled()) return ctx.err();
  if (dq::Error e = out.commit(noClobber)) {
    if (e.is(dq::fs::AtomicFile::errExists())) {
      exists = true;
      return dq::Error();
    }
    return e;
  }
  bytes = out.size();
  return dq::Error();
}

}  // namespace

std::string outputName(const std::string& input) {
  std::string s = input;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::string last = s.substr(s.rfind('/') == std::string::npos ? 0 : s.rfind('/') + 1);
  if (last == "." || last == "..") {
    // A folder named by "." or ".." is named by its real name.
    std::error_code ec;
    fs::path p = fs::weakly_canonical(s, ec);
    if (!ec && p.has_filename()) s = p.string();
  }
  constexpr std::string_view kExt = ".epub";
  if (s.size() > kExt.size()) {
    std::string tail = s.substr(s.size() - kExt.size());
    for (char& ch : tail) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    std::size_t slash = s.rfind('/');
    bool hasName = slash == std::string::npos ? s.size() > kExt.size() : s.size() - slash - 1 > kExt.size();
    if (tail == kExt && hasName) s.resize(s.size() - kExt.size());
  }
  return s + ".kepub.epub";
}

BookOutcome convertBook(const Converter& c, const dq::Context& ctx, const std::string& input,
                        const std::string& output, const BookOptions& opts) {
  auto start = std::chrono::steady_clock::now();
  BookOutcome o;
  auto done = [&]() -> BookOutcome {
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return std::move(o);
  };
  auto skip = [&](const char* reason) {
    o.status = BookOutcome::Status::Skipped;
    o.skipReason = reason;
    o.bytesOut = 0;
    return done();
  };

  const bool toStdout = output == kStdio;
  InputFacts facts = inputFacts(input);
  o.bytesIn = facts.bytes;
  struct stat ost;
  if (!toStdout && (opts.noClobber || opts.skipUpToDate) && ::stat(output.c_str(), &ost) == 0) {
    if (opts.noClobber) return skip("exists");
    if (facts.known && mtimeNanos(ost) > facts.newest) return skip("up to date");
  }

  // A file given on standard input is an input like any other.
  struct stat ist;
  if (input == kStdio && !toStdout && ::fstat(opts.stdinFd, &ist) == 0 && ::stat(output.c_str(), &ost) == 0 &&
      ist.st_dev == ost.st_dev && ist.st_ino == ost.st_ino) {
    o.error = dq::Error("output " + output + " is standard input; refusing to overwrite it");
    return done();
  }

  dq::Result<Opened> in = openInput(ctx, input, opts, c.limits.maxDocumentSize);
  if (!in) {
    o.error = in.error();
    return done();
  }
  if (input == kStdio) o.bytesIn = in->bytes;

  bool exists = false;
  o.error = toStdout ? convertToStdout(c, ctx, *in->tree, opts.stdoutFd, o.bytesOut)
                     : convertToFile(c, ctx, *in->tree, output, opts.noClobber, exists, o.bytesOut);
  if (o.error) {
    o.bytesOut = 0;
    return done();
  }
  // Another program made the output while this one converted.
  if (exists) return skip("exists");
  o.status = BookOutcome::Status::Converted;
  return done();
}

dq::Error convertBook(const Converter& c, const dq::Context& ctx, const std::string& input,
                      const std::string& output) {
  return convertBook(c, ctx, input, output, BookOptions{}).error;
}

}  // namespace kepub
