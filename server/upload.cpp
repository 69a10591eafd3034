#include "server/upload.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <optional>
#include <vector>

#include "server/duration.h"
#include "server/files.h"
#include "server/multipart.h"
#include "server/names.h"
#include "server/oserror.h"
#include "server/paths.h"
#include "internal/base/quote.h"
#include "internal/fs/path.h"

namespace dropquay {

const dq::Error& errNotPost() {
  static const dq::Error e("please use HTTP POST method to upload file");
  return e;
}

const dq::Error& errMissingFile() {
  static const dq::Error e("http: no such file");
  return e;
}

namespace {

constexpr std::string_view kFilePart = "upload-file";
constexpr std::string_view kConvertField = "upload-converted";
// The one form value that is kept; anything longer is not a checkbox.
constexpr std::size_t kMaxFieldBytes = 64 * 1024;
constexpr std::size_t kReadChunk = 64 * 1024;

void writeConsole(const UploadEnv& env, const std::string& line) {
  if (env.console) {
    env.console(line);
    return;
  }
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

dq::Result<std::uint64_t> folderFree(const std::string& folder) {
  auto s = folderSpace(folder);
  if (!s.ok()) return s.error();
  return s->free;
}

std::pair<std::string, std::string> splitDir(const std::string& path) {
  std::size_t slash = path.rfind('/');
  if (slash == std::string::npos) return {"", path};
  return {path.substr(0, slash + 1), path.substr(slash + 1)};
}

// Collects the form while it streams past: the first file part named
// "upload-file" goes straight to a temporary file, the first
// "upload-converted" value is kept, everything else is dropped unread.
class UploadForm final : public MultipartHandler {
 public:
  explicit UploadForm(const std::string& uploadPath) : uploadPath_(uploadPath) {}

  dq::Error partBegin(const MultipartPart& part) override {
    bool isFile = part.fileName && !part.fileName->empty();
    if (isFile && part.formName == kFilePart && !seenFile_) {
      seenFile_ = true;
      inFile_ = true;
      name_ = dq::fs::base(*part.fileName);
      auto stored = storedPathFor(uploadPath_, name_);
      if (!stored.ok()) {
        fileErr_ = stored.error();
        return dq::Error();
      }
      stored_ = *stored;
      auto f = AtomicFile::create(stored_);
      if (!f.ok()) {
        fileErr_ = f.error();
      } else {
        file_ = std::move(f.value());
      }
    } else if (!isFile && part.formName == kConvertField && !converted_) {
      inField_ = true;
      field_.clear();
    }
    return dq::Error();
  }

  dq::Error partData(std::string_view data) override {
    if (inFile_ && file_) {
      if (auto e = file_->write(data)) {
        // Keep reading so that the client still gets its answer.
        fileErr_ = e;
        file_.reset();
      }
    } else if (inField_) {
      if (field_.size() + data.size() > kMaxFieldBytes) return dq::Error("multipart: message too large");
      field_.append(data);
    }
    return dq::Error();
  }

  dq::Error partEnd() override {
    if (inField_) converted_ = field_;
    inField_ = false;
    inFile_ = false;
    return dq::Error();
  }

  const std::string& uploadPath_;
  bool seenFile_ = false;
  bool inFile_ = false;
  bool inField_ = false;
  std::string field_;
  std::optional<std::string> converted_;
  std::string name_;
  std::string stored_;
  std::unique_ptr<AtomicFile> file_;
  dq::Error fileErr_;
};

}  // namespace

dq::Result<std::string> storedPathFor(std::string_view uploadPath, std::string_view fileName) {
  std::string name = dq::fs::base(fileName);
  std::string safe = fatSafeName(name);
  if (name == "." || name == ".." || name == "/" || safe.empty()) {
    return dq::Error("invalid file name " + dq::quote(name));
  }
  if (isServerName(safe)) {
    return dq::Error("invalid file name " + dq::quote(name) + ": names beginning with " + dq::quote(kTempPrefix) +
                     " are the server's own");
  }
  return dq::fs::clean(std::string(uploadPath) + "/" + safe);
}

std::string kepubPathFor(const std::string& stored) {
  auto [dir, name] = splitDir(stored);
  std::string out;
  std::string_view rest = name;
  for (;;) {
    std::size_t at = rest.find(".epub");
    if (at == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    out += ".kepub.epub";
    rest.remove_prefix(at + 5);
  }
  out.append(rest);
  return dir + fitName(out);
}

SaveResult saveFile(const UploadEnv& env, UploadRequest& req) {
  SaveResult res;
  if (req.method != "POST") {
    res.err = errNotPost();
    return res;
  }
  QueryValue q = queryValue(req.rawQuery, kConvertField);
  if (q.err) {
    res.err = q.err;
    return res;
  }
  auto boundary = multipartBoundary(req.contentType);
  if (!boundary.ok()) {
    res.err = boundary.error();
    return res;
  }

  // Refused before a byte is written: a book that cannot fit would only
  // fill the device and fail at the end.
  if (req.contentLength) {
    auto free = env.freeSpace ? env.freeSpace() : folderFree(env.uploadPath);
    if (free.ok() && *req.contentLength > *free) {
      res.err = dq::Error("not enough free space: the upload is " + std::to_string(*req.contentLength) +
                          " bytes, the device has " + std::to_string(*free) + " bytes free");
      return res;
    }
  }

  UploadForm form(env.uploadPath);
  MultipartReader reader(*boundary, form);
  dq::Error parseErr;
  if (req.body) {
    std::vector<char> buf(kReadChunk);
    for (;;) {
      dq::io::ReadResult r = req.body->read(buf);
      if (r.n > 0) {
        if (auto e = reader.feed(std::string_view(buf.data(), r.n))) {
          parseErr = e;
          break;
        }
      }
      if (r.err) {
        if (!r.err.is(dq::io::eof())) parseErr = r.err;
        break;
      }
    }
  }
  if (!parseErr) parseErr = reader.finish();
  if (parseErr) {
    res.err = parseErr;
    return res;  // the form's destructor removes a partial file
  }

  std::string converted = q.value ? *q.value : form.converted_.value_or("");
  res.convert = converted == "1";
  if (!form.seenFile_) {
    res.err = errMissingFile();
    return res;
  }
  writeConsole(env, "uploadFile (" + form.name_ + ") (" + converted + ") \n");
  if (form.fileErr_) {
    res.err = form.fileErr_;
    return res;
  }
  if (auto e = form.file_->commit()) {
    res.err = e;
    return res;
  }
  res.stored = form.stored_;
  return res;
}

ConvertResult convertEPUB(const UploadEnv& env, bool convert, const std::string& stored) {
  ConvertResult res{stored, dq::Error()};
  auto [dir, name] = splitDir(stored);
  // Decided on the file name alone, so that an upload folder whose own name
  // holds ".epub" changes nothing.
  if (!convert || name.find(".epub") == std::string::npos || name.find(".kepub.epub") != std::string::npos) {
    return res;
  }
  return convertBook(env, stored, kepubPathFor(stored));
}

ConvertResult convertBook(const UploadEnv& env, const std::string& stored, const std::string& output) {
  ConvertResult res{stored, dq::Error()};
  struct stat before {};
  bool haveBefore = ::stat(stored.c_str(), &before) == 0;

  auto tree = env.converter.open(stored);
  if (!tree.ok()) {
    res.err = tree.error();
    return res;
  }
  auto out = AtomicFile::create(output);
  if (!out.ok()) {
    res.err = out.error();
    return res;
  }
  dq::Context ctx;
  dq::Error err = env.converter.convert(ctx, **out, **tree);
  tree.value().reset();  // close the archive before touching the upload
  if (err) {
    (*out)->discard();
    res.err = err;
    return res;
  }
  if (auto e = (*out)->commit()) {
    res.err = e;
    return res;
  }
  // Remove the upload only if it is still the file that was converted: a
  // newer upload of the same name may have replaced it meanwhile.
  struct stat now {};
  if (haveBefore && ::lstat(stored.c_str(), &now) == 0 && now.st_dev == before.st_dev &&
      now.st_ino == before.st_ino) {
    ::unlink(stored.c_str());
  }
  res.path = output;
  return res;
}

std::string uploadFile(const UploadEnv& env, UploadRequest& req) {
  using clock = std::chrono::steady_clock;
  auto t1 = clock::now();
  SaveResult saved = saveFile(env, req);
  if (saved.err) return "Error: (" + saved.err.message() + ")";
  auto t2 = clock::now();
  ConvertResult conv = convertEPUB(env, saved.convert, saved.stored);
  if (conv.err) return "Error: (" + conv.err.message() + ")";
  auto t3 = clock::now();
  return "Uploading (" + conv.path + ") is successful, saveFile(" + formatDuration(t2 - t1) + "), convertFile(" +
         formatDuration(t3 - t2) + ")";
}

}  // namespace dropquay
