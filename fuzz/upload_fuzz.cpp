// The whole upload route over a scratch upload folder, with a stand-in
// converter that succeeds or fails as the input says, and a body that arrives
// in input-chosen pieces and may fail or end early. The body is either a form
// built from input fields (file names with "../", NUL, slashes, backslashes,
// long or non-ASCII names) or raw bytes with their own Content-Type. Checks the
// answer line's form and, against a model of the route, the folder afterwards:
// no temporary file, nothing outside the folder, and every book either
// untouched or wholly replaced by exactly the uploaded content or the
// converter's output.
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/files.h"
#include "tests/support/no_book.h"
#include "server/multipart.h"
#include "server/upload.h"

namespace {

namespace fs = std::filesystem;

constexpr std::string_view kOldBook = "OLD BOOK";
constexpr std::string_view kOldKepub = "OLD KEPUB";
constexpr std::string_view kOther = "OTHER BOOK";
constexpr std::string_view kOutside = "OUTSIDE";
constexpr std::string_view kKepub = "PK converted";

void put(const std::string& p, std::string_view data) {
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) std::abort();
  if (::write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) std::abort();
  ::close(fd);
}

struct Scratch {
  std::string base, up;
  Scratch() {
    // A memory-backed folder keeps the syncs of every stored file cheap.
    std::string root = fs::is_directory("/dev/shm") ? "/dev/shm" : fs::temp_directory_path().string();
    std::string tmpl = root + "/dq-upload-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl.data())) std::abort();
    base = tmpl;
    // A folder name with ".epub" in it must not change what is converted.
    up = base + "/up.epub";
    fs::create_directory(up);
    put(base + "/outside", kOutside);
  }
  ~Scratch() {
    std::error_code ec;
    fs::remove_all(base, ec);
  }
};

Scratch& scratch() {
  static Scratch s;
  return s;
}

std::string slurp(const std::string& p) {
  std::string out;
  int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  return out;
}

// A folder's entries without following links: "F" + content, "L" + target,
// "D" for a folder.
using State = std::map<std::string, std::string>;
State snapshot(const std::string& dir) {
  State st;
  DIR* d = ::opendir(dir.c_str());
  if (!d) std::abort();
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    std::string p = dir + "/" + name;
    struct stat s {};
    if (::lstat(p.c_str(), &s) != 0) std::abort();
    if (S_ISLNK(s.st_mode)) {
      st[name] = "L" + fs::read_symlink(p).string();
    } else if (S_ISDIR(s.st_mode)) {
      st[name] = "D";
    } else {
      st[name] = "F" + slurp(p);
    }
  }
  ::closedir(d);
  return st;
}

// Takes the input apart: single bytes and length-prefixed fields.
struct Input {
  std::string_view rest;
  std::uint8_t byte() {
    if (rest.empty()) return 0;
    auto b = static_cast<std::uint8_t>(rest.front());
    rest.remove_prefix(1);
    return b;
  }
  std::string field() {
    std::size_t n = byte();
    if (n == 0xff) n = 300 + byte();  // room for names past the folder's limit
    n = std::min(n, rest.size());
    std::string f(rest.substr(0, n));
    rest.remove_prefix(n);
    return f;
  }
};

// The body as a client sends it: in pieces of input-chosen sizes, ending
// early or failing where the input says.
class PieceReader final : public dq::io::Reader {
 public:
  PieceReader(std::string_view data, unsigned seed, bool fail, bool failWithData)
      : data_(data), seed_(seed), fail_(fail), failWithData_(failWithData) {}
  dq::io::ReadResult read(std::span<char> out) override {
    seed_ = seed_ * 1103515245u + 12345u;
    std::size_t want = (seed_ >> 16) % 37;
    if (pos_ >= data_.size()) return {0, fail_ ? dq::Error("unexpected EOF") : dq::io::eof()};
    std::size_t n = std::min({want, out.size(), data_.size() - pos_});
    std::memcpy(out.data(), data_.data() + pos_, n);
    pos_ += n;
    if (pos_ == data_.size() && fail_ && failWithData_) return {n, dq::Error("connection reset by peer")};
    if (pos_ == data_.size() && !fail_ && failWithData_) return {n, dq::io::eof()};
    return {n, dq::Error()};
  }

 private:
  std::string_view data_;
  unsigned seed_;
  bool fail_, failWithData_;
  std::size_t pos_ = 0;
};

// What the route should see in the body: the first file part named
// "upload-file" and the first plain "upload-converted" value.
class Model final : public dropquay::MultipartHandler {
 public:
  bool seenFile = false, inFile = false, inField = false;
  std::string fileName, content, field;
  std::optional<std::string> converted;
  dq::Error partBegin(const dropquay::MultipartPart& p) override {
    bool isFile = p.fileName && !p.fileName->empty();
    if (isFile && p.formName == "upload-file" && !seenFile) {
      seenFile = inFile = true;
      fileName = *p.fileName;
    } else if (!isFile && p.formName == "upload-converted" && !converted) {
      inField = true;
      field.clear();
    }
    return dq::Error();
  }
  dq::Error partData(std::string_view d) override {
    if (inFile) content.append(d);
    if (inField) field.append(d);
    return dq::Error();
  }
  dq::Error partEnd() override {
    if (inField) converted = field;
    inFile = inField = false;
    return dq::Error();
  }
};

bool parse(std::string_view boundary, std::string_view body, Model& m) {
  dropquay::MultipartReader r(boundary, m);
  dq::Error e = r.feed(body);
  if (!e) e = r.finish();
  return !e;
}

// The name a client's file name is stored under, when it is stored: checked
// for what the device's storage requires of it.
std::optional<std::string> storedName(const std::string& fileName) {
  auto p = dropquay::storedPathFor("/u", fileName);
  if (!p.ok()) return std::nullopt;
  std::string name = p->substr(3);
  if (name.empty() || name.size() > NAME_MAX || name.find('/') != std::string::npos) std::abort();
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || std::string_view("\\:*?\"<>|").find(static_cast<char>(c)) != std::string_view::npos) {
      std::abort();
    }
  }
  if (name.back() == '.' || name.back() == ' ' || dropquay::isServerName(name)) std::abort();
  return name;
}

bool isDuration(std::string_view d) {
  static const std::string_view units[] = {"ns", "µs", "ms", "s"};
  for (auto u : units) {
    if (d.size() > u.size() && d.ends_with(u)) {
      d.remove_suffix(u.size());
      if (u == "s") {
        // 1h2m3.5s
        for (char c : {'h', 'm'}) {
          std::size_t at = d.find(c);
          if (at != std::string_view::npos) d.remove_prefix(at + 1);
        }
      }
      if (d.empty()) return false;
      for (char c : d) {
        if ((c < '0' || c > '9') && c != '.') return false;
      }
      return true;
    }
  }
  return false;
}

// The path of a success line; nullopt for an error line; aborts on any other.
std::optional<std::string> answerPath(const std::string& line) {
  if (line.find_first_of("\r\n") != std::string::npos) std::abort();  // one line
  if (line.starts_with("Error: (")) {
    if (!line.ends_with(")")) std::abort();
    return std::nullopt;
  }
  constexpr std::string_view head = "Uploading (";
  constexpr std::string_view mid = ") is successful, saveFile(";
  constexpr std::string_view mid2 = "), convertFile(";
  if (!line.starts_with(head) || !line.ends_with(")")) std::abort();
  std::size_t a = line.rfind(mid);
  std::size_t b = line.rfind(mid2);
  if (a == std::string::npos || b == std::string::npos || b < a) std::abort();
  std::string d1 = line.substr(a + mid.size(), b - a - mid.size());
  std::string d2 = line.substr(b + mid2.size(), line.size() - 1 - b - mid2.size());
  if (!isDuration(d1) || !isDuration(d2)) std::abort();
  return line.substr(head.size(), a - head.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > 4096) return 0;
  Scratch& s = scratch();
  Input in{std::string_view(reinterpret_cast<const char*>(data), size)};
  const std::uint8_t flags = in.byte();
  const std::uint8_t flags2 = in.byte();
  const unsigned seed = in.byte();
  const std::uint8_t cut = in.byte();
  const bool convertOK = flags & 1;
  const bool raw = flags & 2;
  const bool oldBook = flags & 4;
  const bool oldKepub = flags & 8;
  const bool bookIsFolder = flags & 16;
  const bool bookIsLink = flags & 32;
  const bool readFails = flags & 64;
  const bool endsEarly = flags & 128;
  const bool failWithData = flags2 & 1;
  const bool openFails = flags2 & 2;
  const int queryMode = (flags2 >> 2) & 3;  // none, "1", "0", a bad escape
  const bool partial = flags2 & 16;          // the converter writes, then fails
  const int spelling = (flags2 >> 5) & 3;    // how the folder is named
  const bool kepubIsFolder = flags2 & 128;

  std::string boundary = "dqB";
  std::string body;
  // The file part's name and content, when built here and the first of its
  // kind.
  std::optional<std::pair<std::string, std::string>> sent;
  std::string contentType;
  bool typeOK = true;
  if (raw) {
    // A raw body may bring its own Content-Type on a first line.
    std::string_view r = in.rest;
    contentType = "multipart/form-data; boundary=" + boundary;
    if (r.starts_with("Content-Type: ")) {
      std::size_t nl = std::min(r.find('\n'), r.size());
      contentType = std::string(r.substr(14, nl - 14));
      r.remove_prefix(std::min(nl + 1, r.size()));
      auto b = dropquay::multipartBoundary(contentType);
      typeOK = b.ok();
      if (typeOK) boundary = *b;
    }
    body.assign(r);
  } else {
    std::string fileName = in.field();
    std::string content = in.field();
    std::string value = in.field();
    std::string extraName = in.field();
    const std::uint8_t layout = in.byte();
    // A boundary that the fields do not hold.
    for (int i = 0;; i++) {
      boundary = "dqB" + std::to_string(i);
      bool clash = false;
      for (const auto* f : {&fileName, &content, &value, &extraName}) clash = clash || f->find(boundary) != std::string::npos;
      if (!clash) break;
    }
    auto part = [&](std::string_view headers, std::string_view payload) {
      body += "--" + boundary + "\r\n" + std::string(headers) + "\r\n" + std::string(payload) + "\r\n";
    };
    auto quoted = [](std::string_view v) {
      std::string q = "\"";
      for (char c : v) {
        if (c == '"' || c == '\\') q += '\\';
        q += c;
      }
      return q + "\"";
    };
    if (layout & 1) part("Content-Disposition: form-data; name=\"upload-file\"\r\n", "a value, not a file");
    if (layout & 2) part("Content-Disposition: form-data; name=" + quoted(extraName) + "; filename=\"x.epub\"\r\n", "extra");
    if (layout & 4) part("Content-Disposition: form-data; name=\"upload-converted\"\r\n", value);
    part("Content-Disposition: form-data; name=\"upload-file\"; filename=" + quoted(fileName) +
             "\r\nContent-Type: application/epub+zip\r\n",
         content);
    if (layout & 8) part("Content-Disposition: form-data; name=\"upload-file\"; filename=\"second.epub\"\r\n", "second");
    if (!(layout & 4)) part("Content-Disposition: form-data; name=\"upload-converted\"\r\n", value);
    body += "--" + boundary + "--\r\n";
    if (layout & 16) body += "epilogue";
    if (!((layout & 2) && extraName == "upload-file")) sent.emplace(fileName, content);
    contentType = "multipart/form-data; boundary=" + boundary;
  }
  std::string_view delivered = body;
  if (endsEarly) delivered = delivered.substr(0, body.size() * cut / 256);

  // The folder as it was: a book under the upload's name, a KEPUB under its
  // output name, an unrelated book, and a file beside the folder.
  std::error_code ec;
  put(s.up + "/other.epub", kOther);

  Model pre;
  const bool preOK = typeOK && parse(boundary, body, pre);
  std::optional<std::string> storedAs = pre.seenFile ? storedName(pre.fileName) : std::nullopt;
  const bool nameOK = storedAs.has_value();
  const std::string name = storedAs.value_or("");
  const std::string kname = nameOK ? dropquay::kepubPathFor("/u/" + name).substr(3) : "";
  if (nameOK && name != "other.epub") {
    if (bookIsFolder) {
      fs::create_directory(s.up + "/" + name, ec);
    } else if (bookIsLink) {
      fs::create_symlink("../outside", s.up + "/" + name, ec);
    } else if (oldBook) {
      put(s.up + "/" + name, kOldBook);
    }
    if (kname != name && kname.size() <= NAME_MAX) {
      if (kepubIsFolder) {
        fs::create_directory(s.up + "/" + kname, ec);
      } else if (oldKepub) {
        put(s.up + "/" + kname, kOldKepub);
      }
    }
  }
  const State before = snapshot(s.up);

  std::string seenByConverter;
  bool converterCalled = false;
  dropquay::UploadEnv env;
  // The same folder, named as a caller might: the paths in answers are clean.
  const std::string spellings[] = {s.up, s.up + "/", s.up + "//.", s.base + "/../" + fs::path(s.base).filename().string() + "/up.epub"};
  env.uploadPath = spellings[spelling];
  env.console = [](std::string_view line) {
    if (!line.starts_with("uploadFile (") || !line.ends_with(") \n")) std::abort();
  };
  env.converter.open = [&](const std::string& path) -> dq::Result<std::unique_ptr<kepub::EntrySource>> {
    converterCalled = true;
    seenByConverter = slurp(path);
    if (openFails) return dq::Error("zip: not a valid zip file");
    return std::unique_ptr<kepub::EntrySource>(new dqtest::NoBook());
  };
  env.converter.convert = [&](const dq::Context&, dq::io::Writer& sink, kepub::EntrySource&) -> dq::Error {
    if (convertOK) return sink.write(kKepub);
    if (partial) (void)sink.write("PK half");
    return dq::Error("read source EPUB: parse OCF container: broken");
  };

  static const char* queries[] = {"", "upload-converted=1", "upload-converted=0&upload-converted=1", "x=%zz"};
  PieceReader reader(delivered, seed, readFails, failWithData);
  dropquay::UploadRequest req{"POST", contentType, queries[queryMode], &reader, std::nullopt};
  const std::string line = dropquay::uploadFile(env, req);
  std::optional<std::string> okPath = answerPath(line);
  const State after = snapshot(s.up);

  // Nothing beside the folder changed.
  if (slurp(s.base + "/outside") != kOutside) std::abort();
  {
    State outer = snapshot(s.base);
    if (outer.size() != 2 || !outer.count("up.epub") || !outer.count("outside")) std::abort();
  }

  // The model: what the route should have done with this body.
  Model seen = pre;
  bool parsed = preOK;
  if (typeOK && delivered.size() != body.size()) {
    seen = Model();
    parsed = parse(boundary, delivered, seen);
  }
  const bool formOK = typeOK && parsed && !readFails && queryMode != 3;
  State expect = before;
  std::optional<std::string> expectPath;
  const std::string stored = s.up + "/" + name;
  if (formOK && seen.seenFile && nameOK && (!before.count(name) || before.at(name) != "D")) {
    if (seen.content != pre.content) std::abort();  // the model saw a different form
    // What the client put in the part is what is stored, byte for byte.
    if (sent && seen.fileName == sent->first && seen.content != sent->second) std::abort();
    expect[name] = "F" + seen.content;
    expectPath = stored;
    bool asked = queryMode == 1 || queryMode == 2 ? queryMode == 1 : seen.converted.value_or("") == "1";
    bool epub = name.find(".epub") != std::string::npos && name.find(".kepub.epub") == std::string::npos;
    if (asked && epub) {
      if (!converterCalled || seenByConverter != seen.content) std::abort();
      bool kOK = kname.size() <= NAME_MAX && (!before.count(kname) || before.at(kname) != "D");
      if (openFails || !convertOK || !kOK) {
        expectPath.reset();
      } else {
        expect.erase(name);
        expect[kname] = "F" + std::string(kKepub);
        expectPath = s.up + "/" + kname;
      }
    } else if (converterCalled) {
      std::abort();
    }
  } else if (converterCalled) {
    std::abort();
  }
  if (okPath != expectPath) std::abort();
  if (after != expect) std::abort();
  for (const auto& [n, v] : after) fs::remove_all(s.up + "/" + n, ec);
  return 0;
}
