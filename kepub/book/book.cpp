#include "kepub/book/book.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>

#include "internal/fs/dir_tree.h"
#include "kepub/convert/zip_tree.h"

namespace kepub {

namespace {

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

mode_t currentUmask() {
  mode_t m = ::umask(0);
  ::umask(m);
  return m;
}

}  // namespace

std::string outputName(const std::string& input) {
  std::string s = input;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  std::string last = s.substr(s.rfind('/') == std::string::npos ? 0 : s.rfind('/') + 1);
  if (last == "." || last == "..") {
    // A folder named by "." or ".." is named by its real name.
    std::error_code ec;
    std::filesystem::path p = std::filesystem::weakly_canonical(s, ec);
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

dq::Error convertBook(const Converter& c, const dq::Context& ctx, const std::string& input,
                      const std::string& output) {
  struct stat st;
  if (::stat(input.c_str(), &st) != 0) return osError("open", input);

  std::unique_ptr<EntrySource> tree;
  if (S_ISDIR(st.st_mode)) {
    auto t = dq::fs::DirTree::openDir(input);
    if (!t) return t.error();
    tree = std::make_unique<FolderSource>(std::move(t).value(), c.limits.maxDocumentSize);
  } else if (S_ISREG(st.st_mode)) {
    auto t = ZipTree::openFile(input, c.limits.maxDocumentSize);
    if (!t) return t.error();
    tree = std::move(t).value();
  } else {
    return dq::Error("open " + input + ": not a file or folder");
  }

  std::filesystem::path out(output);
  std::string dir = out.parent_path().empty() ? "." : out.parent_path().string();
  std::string tmp = dir + "/." + out.filename().string() + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return osError("create temporary file in", dir);

  // From here every way out that is not success removes the temporary file.
  struct Cleanup {
    int& fd;
    const std::string& path;
    bool keep = false;
    ~Cleanup() {
      if (fd >= 0) ::close(fd);
      if (!keep) ::unlink(path.c_str());
    }
  } cleanup{fd, tmp};

  FileSink sink(fd, tmp);
  if (dq::Error e = c.Convert(ctx, sink, *tree)) return e;
  if (dq::Error e = sink.flush()) return e;
  // A plain file's permissions, not the private ones of a temporary file.
  if (::fchmod(fd, 0666 & ~currentUmask()) != 0) return osError("chmod", tmp);
  if (::fsync(fd) != 0) return osError("sync", tmp);
  int closing = fd;
  fd = -1;
  if (::close(closing) != 0) return osError("close", tmp);
  if (::rename(tmp.c_str(), output.c_str()) != 0) return osError("rename " + tmp + " to", output);
  cleanup.keep = true;
  return dq::Error();
}

}  // namespace kepub
