// Shared pieces of the server tests: scratch folders, files, multipart
// bodies, small books and a raw HTTP client.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <poll.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/io.h"
#include "tests/support/no_book.h"
#include "internal/zip/zip.h"

namespace dqtest {

// A fresh folder, removed with everything in it at the end.
class TempDir {
 public:
  // mkdtemp overwrites the six X's in place, so it needs a writable string. If it fails, path_
  // stays empty and the destructor removes nothing.
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "dropquay-test-XXXXXX").string();
    char* p = ::mkdtemp(tmpl.data());
    if (p) path_ = p;
  }
  ~TempDir() {
    std::error_code ec;
    // The error_code overload reports a failed removal without throwing, which a destructor must
    // not do.
    if (!path_.empty()) std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, std::string_view data) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// A file that cannot be opened reads as an empty string, the same as an empty file; use exists()
// to tell them apart.
inline std::string readFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// lstat looks at the link itself, so a link whose target is missing still counts as existing.
inline bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// The names in a folder, hidden ones included.
inline std::set<std::string> listDir(const std::string& dir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) out.insert(e.path().filename().string());
  return out;
}

// In a body this text gets two more dashes in front, so a part's value must not contain that line
// or it would end early.
inline constexpr std::string_view kBoundary = "----dqTestBoundary7MA4YWxk";

// A part with a fileName is sent as a file with its own Content-Type; without one it is a plain
// field. An empty fileName still writes the filename parameter.
struct FormPart {
  std::string name;
  std::string value;
  std::optional<std::string> fileName;
};

// Names and values go in unescaped, so a quote in a file name must be escaped by the caller. The
// line break after a value belongs to the next delimiter: "keep" is read back as four bytes.
inline std::string multipartBody(const std::vector<FormPart>& parts) {
  std::string b;
  for (const auto& p : parts) {
    b += "--" + std::string(kBoundary) + "\r\n";
    b += "Content-Disposition: form-data; name=\"" + p.name + "\"";
    if (p.fileName) b += "; filename=\"" + *p.fileName + "\"";
    b += "\r\n";
    if (p.fileName) b += "Content-Type: application/octet-stream\r\n";
    b += "\r\n" + p.value + "\r\n";
  }
  // The two dashes at the end mark the last delimiter. With no parts this line is the whole body.
  b += "--" + std::string(kBoundary) + "--\r\n";
  return b;
}

inline std::string multipartType() { return "multipart/form-data; boundary=" + std::string(kBoundary); }

// An upload form as the page sends it; `converted` empty leaves the field out.
inline std::string uploadBody(const std::string& fileName, const std::string& content,
                              const std::string& converted = "") {
  // The file comes first, so a reader that streams the form meets the converted field after all
  // the bytes of the file.
  std::vector<FormPart> parts{{"upload-file", content, fileName}};
  if (!converted.empty()) parts.push_back({"upload-converted", converted, std::nullopt});
  return multipartBody(parts);
}

// A zip archive of the given entries, stored uncompressed unless `deflate`.
inline std::string makeZip(const std::vector<std::pair<std::string, std::string>>& entries, bool deflate = true) {
  dq::io::Buffer out;
  dq::zip::Writer w(out);
  for (const auto& [name, data] : entries) {
    dq::zip::FileHeader h;
    h.Name = name;
    // EPUB wants its mimetype entry stored without compression, so that entry ignores `deflate`.
    h.Method = (deflate && name != "mimetype") ? dq::zip::Deflate : dq::zip::Store;
    auto ew = w.create(h);
    if (!ew.ok()) return "";
    // A returned error is true in a condition, so this branch is the failure; the caller then gets
    // an empty string in place of an archive.
    if ((*ew)->write(data)) return "";
  }
  // A zip keeps its directory at the end, so the bytes form an archive only once close has
  // succeeded.
  if (w.close()) return "";
  return out.bytes();
}

// A small but complete EPUB: container, package document, one chapter.
inline std::string makeEpub(const std::string& title = "A Small Book") {
  // The container names OEBPS/content.opf, and the hrefs in that document are relative to its
  // folder, so ch1.xhtml means OEBPS/ch1.xhtml. Renaming an entry means changing the reference to
  // it as well.
  const std::string container =
      "<?xml version=\"1.0\"?>\n"
      "<container version=\"1.0\" xmlns=\"urn:oasis:names:tc:opendocument:xmlns:container\">\n"
      "  <rootfiles><rootfile full-path=\"OEBPS/content.opf\" media-type=\"application/oebps-package+xml\"/>"
      "</rootfiles>\n</container>\n";
  // The title is inserted as it is, so it must already be valid XML text, with & written as an
  // entity.
  const std::string opf =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<package xmlns=\"http://www.idpf.org/2007/opf\" version=\"3.0\" unique-identifier=\"id\">\n"
      "  <metadata xmlns:dc=\"http://purl.org/dc/elements/1.1/\">\n"
      "    <dc:identifier id=\"id\">urn:uuid:0f7c1a52-8a0e-4a57-9d53-6a1f0d6b1c11</dc:identifier>\n"
      "    <dc:title>" + title + "</dc:title>\n"
      "    <dc:language>en</dc:language>\n"
      "  </metadata>\n"
      "  <manifest>\n"
      "    <item id=\"nav\" href=\"nav.xhtml\" media-type=\"application/xhtml+xml\" properties=\"nav\"/>\n"
      "    <item id=\"ch1\" href=\"ch1.xhtml\" media-type=\"application/xhtml+xml\"/>\n"
      "  </manifest>\n"
      "  <spine><itemref idref=\"ch1\"/></spine>\n"
      "</package>\n";
  const std::string nav =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\" xmlns:epub=\"http://www.idpf.org/2007/ops\">"
      "<head><title>Contents</title></head><body><nav epub:type=\"toc\"><ol><li><a href=\"ch1.xhtml\">One</a>"
      "</li></ol></nav></body></html>\n";
  const std::string ch1 =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<!DOCTYPE html>\n"
      "<html xmlns=\"http://www.w3.org/1999/xhtml\"><head><title>One</title></head>"
      "<body><h1>Chapter One</h1><p>It was a bright day. The clocks were striking.</p></body></html>\n";
  // The order matters: EPUB expects mimetype to be the first entry of the archive.
  return makeZip({{"mimetype", "application/epub+zip"},
                  {"META-INF/container.xml", container},
                  {"OEBPS/content.opf", opf},
                  {"OEBPS/nav.xhtml", nav},
                  {"OEBPS/ch1.xhtml", ch1}});
}

// The raw bytes of one entry of a zip archive, or nullopt.
inline std::optional<std::string> zipEntry(const std::string& archive, const std::string& name) {
  auto r = dq::zip::Reader::open(dq::zip::memorySource(archive));
  if (!r.ok()) return std::nullopt;
  std::int64_t i = (*r)->lookup(name);
  // The sign is tested before the cast, which would turn -1 into a huge index.
  if (i < 0) return std::nullopt;
  auto e = (*r)->open(static_cast<std::size_t>(i));
  if (!e.ok()) return std::nullopt;
  std::string out;
  // An entry that fails part-way gives nullopt, so a damaged entry is not taken for a short one.
  if (dq::io::readAll(**e, out)) return std::nullopt;
  return out;
}

// Names come in archive order with repeats kept. An archive that cannot be opened gives an empty
// list.
inline std::vector<std::string> zipNames(const std::string& archive) {
  std::vector<std::string> out;
  auto r = dq::zip::Reader::open(dq::zip::memorySource(archive));
  if (!r.ok()) return out;
  for (const auto& e : (*r)->entries()) out.push_back(e.header.Name);
  return out;
}

// A reader that hands out its data in pieces of `step` bytes and can fail
// after `failAfter` bytes, as a client that goes away would.
class ChunkReader final : public dq::io::Reader {
 public:
  // The default for failAfter puts the failure beyond any data. A step of 0 would return empty
  // pieces without ever reaching the end.
  ChunkReader(std::string data, std::size_t step, std::size_t failAfter = SIZE_MAX)
      : data_(std::move(data)), step_(step), failAfter_(failAfter) {}
  dq::io::ReadResult read(std::span<char> buf) override {
    // The failure is tested before the end, so failAfter equal to the data's size gives an error,
    // not a normal end. With 10 bytes, step 4 and failAfter 6 the reads give 4 bytes, 2 bytes and
    // then the error.
    if (pos_ >= failAfter_) return {0, dq::Error("unexpected EOF")};
    if (pos_ >= data_.size()) return {0, dq::io::eof()};
    std::size_t n = std::min({buf.size(), step_, data_.size() - pos_, failAfter_ - pos_});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    // The hook gets the total handed out so far and runs before the caller sees this piece.
    if (hook) hook(pos_);
    return {n, dq::Error()};
  }
  std::function<void(std::size_t)> hook;  // called after each piece

 private:
  std::string data_;
  std::size_t step_, failAfter_, pos_ = 0;
};

}  // namespace dqtest

namespace dqtest {

// A raw HTTP response as read off the wire.
struct RawResponse {
  int status = 0;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  // The name must be given in lower case. A missing header and an empty one both give an empty
  // string.
  std::string header(const std::string& name) const {
    auto it = headers.find(name);
    return it == headers.end() ? "" : it->second;
  }
};

// A client connection to 127.0.0.1 that speaks in raw bytes, from another
// loopback address when `from` names one (127.0.0.2: another host to the
// server).
class Conn {
 public:
  // Any failure leaves fd_ at -1, which ok() reports, so callers check it before relying on the
  // connection.
  explicit Conn(std::uint16_t port, const char* from = nullptr) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (from) {
      sockaddr_in local{};
      local.sin_family = AF_INET;
      ::inet_pton(AF_INET, from, &local.sin_addr);
      // The port is left at zero, so the kernel picks one and only the address is fixed.
      if (::bind(fd_, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Conn() { close(); }
  // The destructor closes the descriptor; a copy would close the same number a second time, when
  // it may already belong to another socket.
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  bool ok() const { return fd_ >= 0; }
  void close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  bool send(std::string_view data) {
    // The kernel may take part of the data, so the loop goes on with the rest until nothing is
    // left.
    while (!data.empty()) {
      // MSG_NOSIGNAL turns a write to a closed connection into an error return; the SIGPIPE signal
      // would end the test process.
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  // True when bytes (or the end) arrive within the time.
  bool readable(int ms) {
    // An earlier read may have taken bytes of the next response already, and poll cannot see
    // those.
    if (!buf_.empty()) return true;
    pollfd p{fd_, POLLIN, 0};
    return ::poll(&p, 1, ms) > 0;
  }
  // Reads one response; `headOnly` for a HEAD request. Empty status 0 on
  // a connection that ended first.
  RawResponse response(bool headOnly = false, int timeoutMs = 20000) {
    RawResponse r;
    std::size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!fill(timeoutMs)) return r;
    }
    std::string head = buf_.substr(0, end);
    // The 4 is the blank line's two CRLF pairs. What stays in buf_ is the body and perhaps the
    // next response.
    buf_.erase(0, end + 4);
    std::istringstream lines(head);
    std::string line;
    std::getline(lines, line);
    // "HTTP/1.1 200" has 12 characters and its code starts at index 9. A shorter line leaves the
    // status at 0.
    if (line.size() >= 12) r.status = std::atoi(line.substr(9, 3).c_str());
    while (std::getline(lines, line)) {
      if (!line.empty() && line.back() == '\r') line.pop_back();
      std::size_t colon = line.find(':');
      if (colon == std::string::npos) continue;
      std::string name = line.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t v = line.find_first_not_of(' ', colon + 1);
      r.headers[name] = v == std::string::npos ? "" : line.substr(v);
    }
    // An interim 100 answer has no body and the real answer follows it, so that one is read
    // instead.
    if (r.status == 100) return response(headOnly, timeoutMs);
    // These answers end with their header. A HEAD answer may still state a length, and waiting for
    // that body would run into the timeout.
    if (headOnly || r.status == 304 || r.status == 204) return r;
    if (r.headers.count("content-length")) {
      std::size_t len = std::stoull(r.headers["content-length"]);
      while (buf_.size() < len) {
        if (!fill(timeoutMs)) break;
      }
      r.body = buf_.substr(0, len);
      // Only this body is removed, so a pipelined answer stays for the next call. The min covers a
      // body that was cut short.
      buf_.erase(0, std::min(len, buf_.size()));
    } else {
      // Without a length the body runs until the connection ends or falls silent for the timeout.
      // Chunked coding is not decoded.
      while (fill(timeoutMs)) {
      }
      r.body = std::move(buf_);
      buf_.clear();
    }
    return r;
  }
  // True when the server closed the connection within the time.
  bool closedWithin(int ms) {
    // Bytes that arrive meanwhile are kept in buf_, so response() can still parse them. The 50 ms
    // slices let the deadline be checked while nothing arrives.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) > 0) {
        char c[4096];
        ssize_t n = ::recv(fd_, c, sizeof c, 0);
        // An orderly end gives 0 and a reset gives -1; both mean the connection is gone.
        if (n <= 0) return true;
        buf_.append(c, static_cast<std::size_t>(n));
      }
    }
    return false;
  }

 private:
  // The timeout holds for one wait, so a response that trickles in may take longer in total.
  bool fill(int timeoutMs) {
    pollfd p{fd_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return false;
    char c[65536];
    ssize_t n = ::recv(fd_, c, sizeof c, 0);
    if (n <= 0) return false;
    buf_.append(c, static_cast<std::size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string buf_;
};

// One request on a fresh connection that the client closes afterwards.
inline RawResponse request(std::uint16_t port, const std::string& raw, bool headOnly = false) {
  Conn c(port);
  if (!c.ok() || !c.send(raw)) return {};
  return c.response(headOnly);
}

// `extra` must consist of whole header lines, each with its CRLF, because the blank line follows
// it directly.
inline std::string get(const std::string& target, const std::string& extra = "") {
  return "GET " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\n" + extra + "\r\n";
}

inline std::string post(const std::string& target, const std::string& contentType, const std::string& body,
                        const std::string& extra = "") {
  return "POST " + target + " HTTP/1.1\r\nHost: t\r\nConnection: close\r\nContent-Type: " + contentType +
         "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body;
}

// Polls until `cond` holds, for at most `ms`.
template <class F>
bool eventually(F cond, int ms = 5000) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (std::chrono::steady_clock::now() < deadline) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One more try after the deadline, so the condition is tested at least once even when the thread
  // was held up.
  return cond();
}

}  // namespace dqtest
