/*
 * Stores one uploaded file from a multipart form and, when asked, converts it. UploadIntake checks
 * the request, then passes body bytes to a MultipartReader, which calls back into UploadForm; that
 * writes the file part to an AtomicFile, and finish() commits it. saveFile drives these steps from
 * a body reader, and uploadFile adds the conversion and builds the answer line. Errors in the form
 * stop the parsing, whereas errors in storing the file are kept aside until finish(), so the rest
 * of the form is still read.
 */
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
#include "internal/base/oserror.h"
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
  // Shared by all uploads that print to standard output, so their lines do not mix. A console
  // callback is called without this lock.
  static std::mutex mu;
  std::lock_guard lock(mu);
  std::fwrite(line.data(), 1, line.size(), stdout);
  // Standard output is fully buffered when it is a pipe or a file; the flush makes the line appear
  // at once.
  std::fflush(stdout);
}

dq::Result<std::uint64_t> folderFree(const std::string& folder) {
  auto s = folderSpace(folder);
  if (!s.ok()) return s.error();
  return s->free;
}

// The slash stays with the folder, so the two halves joined give the path again: "/up/a.epub"
// becomes "/up/" and "a.epub".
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
    // A part with an empty file name does not count as a file, so it leaves seenFile_ unset and a
    // later part can still be the upload.
    bool isFile = part.fileName && !part.fileName->empty();
    if (isFile && part.formName == kFilePart && !seenFile_) {
      // Set before anything can fail: a second file part must not take the place of a first one
      // that was refused.
      seenFile_ = true;
      inFile_ = true;
      name_ = dq::fs::base(*part.fileName);
      auto stored = storedPathFor(uploadPath_, name_);
      if (!stored.ok()) {
        // Kept aside and not returned, because a returned error would end the parsing; finish()
        // reports it.
        fileErr_ = stored.error();
        return dq::Error();
      }
      stored_ = *stored;
      auto f = AtomicFile::create(stored_, kTempPrefix);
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
    // Once file_ is empty, after a failed create or write, the rest of the part matches neither
    // branch and is dropped.
    if (inFile_ && file_) {
      if (auto e = file_->write(data)) {
        // Keep reading so that the client still gets its answer.
        fileErr_ = e;
        file_.reset();
      }
    } else if (inField_) {
      // Checked before appending, so field_ never grows past 65536 bytes however the data is split
      // up.
      if (field_.size() + data.size() > kMaxFieldBytes) return dq::Error("multipart: message too large");
      field_.append(data);
    }
    return dq::Error();
  }

  dq::Error partEnd() override {
    // The value counts only once its part has ended. An empty value is still a value, and blocks
    // later ones.
    if (inField_) converted_ = field_;
    inField_ = false;
    inFile_ = false;
    return dq::Error();
  }

  // A reference into the UploadEnv, which must therefore outlive the intake.
  const std::string& uploadPath_;
  bool seenFile_ = false;
  bool inFile_ = false;
  bool inField_ = false;
  std::string field_;
  std::optional<std::string> converted_;
  std::string name_;
  std::string stored_;
  // Empty before the file part, and after a failed create or write; in those failures fileErr_ is
  // set.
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
  // Tested on the name as it will be stored, so a name that only becomes a server name by being
  // made safe is refused as well.
  if (isServerName(safe)) {
    return dq::Error("invalid file name " + dq::quote(name) + ": names beginning with " + dq::quote(kTempPrefix) +
                     " are the server's own");
  }
  return dq::fs::clean(std::string(uploadPath) + "/" + safe);
}

// Searches only the remaining input, never the output, so the ".epub" inside an inserted
// ".kepub.epub" is not replaced again. "a.epub.epub" becomes "a.kepub.epub.kepub.epub". Only the
// file name is replaced and fitted; the folder stays as it is.
std::string kepubPathFor(const std::string& stored) {
  auto [dir, name] = splitDir(stored);
  std::string out;
  std::string_view rest = name;
  for (;;) {
    std::size_t at = rest.find(".epub");
    if (at == std::string_view::npos) break;
    out.append(rest.substr(0, at));
    out += ".kepub.epub";
    // 5 is the length of ".epub".
    rest.remove_prefix(at + 5);
  }
  out.append(rest);
  return dir + fitName(out);
}

// Lives on the heap, so the form that the reader calls back into keeps its address when finish()
// moves the pointer. The reader is declared after the form and is thus destroyed before it.
struct UploadIntake::State {
  explicit State(const std::string& uploadPath) : form(uploadPath) {}
  UploadForm form;
  // Set only when the request passed every check; refused() relies on this.
  std::optional<MultipartReader> reader;
  std::optional<std::string> queryConverted;
  dq::Error err;  // refused, or the first failure while fed
};

// Checks run in the order method, query, Content-Type, free space, and the first failure wins.
// Each leaves err set and reader empty. env is held by reference and must outlive the intake.
UploadIntake::UploadIntake(const UploadEnv& env, const std::string& method, const std::string& contentType,
                           const std::string& rawQuery, std::optional<std::uint64_t> contentLength)
    : env_(env), state_(std::make_unique<State>(env.uploadPath)) {
  if (method != "POST") {
    state_->err = errNotPost();
    return;
  }
  QueryValue q = queryValue(rawQuery, kConvertField);
  if (q.err) {
    state_->err = q.err;
    return;
  }
  state_->queryConverted = std::move(q.value);
  auto boundary = multipartBoundary(contentType);
  if (!boundary.ok()) {
    state_->err = boundary.error();
    return;
  }
  // Refused before a byte is written: a book that cannot fit would only
  // fill the device and fail at the end.
  if (contentLength) {
    auto free = env.freeSpace ? env.freeSpace() : folderFree(env.uploadPath);
    // If the free space cannot be determined, the upload goes ahead. The declared length covers
    // the whole body, form framing included; a length equal to the free space is accepted.
    if (free.ok() && *contentLength > *free) {
      state_->err = dq::Error("not enough free space: the upload is " + std::to_string(*contentLength) +
                              " bytes, the device has " + std::to_string(*free) + " bytes free");
      return;
    }
  }
  state_->reader.emplace(*boundary, state_->form);
}

UploadIntake::~UploadIntake() = default;

namespace {

const dq::Error& errFinished() {
  static const dq::Error e("upload: already finished");
  return e;
}

}  // namespace

const dq::Error& UploadIntake::refused() const {
  static const dq::Error none;
  // A set reader means the request was accepted, so an error from a later feed() is not shown as a
  // refusal. The reference may point into state_, so it must not be used after finish().
  return !state_ || state_->reader ? none : state_->err;
}

dq::Error UploadIntake::feed(std::string_view data) {
  if (!state_) return errFinished();
  // The first error sticks. A refused intake has err set, so its empty reader is never touched.
  if (!state_->err) state_->err = state_->reader->feed(data);
  return state_->err;
}

SaveResult UploadIntake::finish(const dq::Error& bodyErr) {
  SaveResult res;
  if (!state_) {
    res.err = errFinished();
    return res;
  }
  // The form goes when this ends, and with it a partial file, here rather
  // than wherever the intake is dropped.
  std::unique_ptr<State> st = std::move(state_);
  // An earlier error from feeding takes precedence over the way the body ended.
  if (!st->err && bodyErr && !bodyErr.is(dq::io::eof())) st->err = bodyErr;
  if (!st->err) st->err = st->reader->finish();
  if (st->err) {
    res.err = st->err;
    return res;
  }
  UploadForm& form = st->form;
  // A value in the query string wins over the form field; only exactly "1" asks for conversion.
  std::string converted = st->queryConverted ? *st->queryConverted : form.converted_.value_or("");
  res.convert = converted == "1";
  if (!form.seenFile_) {
    res.err = errMissingFile();
    return res;
  }
  writeConsole(env_, "uploadFile (" + form.name_ + ") (" + converted + ") \n");
  // Tested after the console line, which is thus printed even when storing failed, and before
  // commit(), because file_ may be empty here.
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

SaveResult saveFile(const UploadEnv& env, UploadRequest& req) {
  UploadIntake intake(env, req.method, req.contentType, req.rawQuery, req.contentLength);
  if (const dq::Error& e = intake.refused()) {
    SaveResult res;
    res.err = e;
    return res;
  }
  dq::Error bodyErr;
  if (req.body) {
    std::vector<char> buf(kReadChunk);
    for (;;) {
      dq::io::ReadResult r = req.body->read(buf);
      // Bytes are fed before r.err is looked at, since one read may return both. A feed error ends
      // the loop with bodyErr empty; finish() returns the error that feed() kept.
      if (r.n > 0 && intake.feed(std::string_view(buf.data(), r.n))) break;
      if (r.err) {
        bodyErr = r.err;
        break;
      }
    }
  }
  return intake.finish(bodyErr);
}

ConvertResult convertEPUB(const UploadEnv& env, bool convert, const std::string& stored) {
  if (!wantsConversion(convert, stored)) return ConvertResult{stored, dq::Error()};
  return convertBook(env, stored, kepubPathFor(stored));
}

ConvertResult convertBook(const UploadEnv& env, const std::string& stored, const std::string& output) {
  // The path starts as the upload, so every failure below still names the file that remains.
  ConvertResult res{stored, dq::Error()};
  struct stat before {};
  // Taken before the file is opened: if another upload replaces it in between, the identities
  // differ at the end and the newer file is kept.
  bool haveBefore = ::stat(stored.c_str(), &before) == 0;

  auto tree = env.converter.open(stored);
  if (!tree.ok()) {
    res.err = tree.error();
    return res;
  }
  auto out = AtomicFile::create(output, kTempPrefix);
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
  // lstat looks at the name itself. If it is a symbolic link, its inode differs from the target's
  // seen by stat, and the link stays.
  if (haveBefore && ::lstat(stored.c_str(), &now) == 0 && now.st_dev == before.st_dev &&
      now.st_ino == before.st_ino) {
    ::unlink(stored.c_str());
  }
  res.path = output;
  return res;
}

bool wantsConversion(bool convert, const std::string& stored) {
  // Decided on the file name alone, so that an upload folder whose own name
  // holds ".epub" changes nothing.
  std::string name = splitDir(stored).second;
  return convert && name.find(".epub") != std::string::npos && name.find(".kepub.epub") == std::string::npos;
}

std::string errorLine(const dq::Error& err) { return "Error: (" + err.message() + ")"; }

std::string successLine(const std::string& path, std::chrono::nanoseconds save, std::chrono::nanoseconds convert) {
  return "Uploading (" + path + ") is successful, saveFile(" + formatDuration(save) + "), convertFile(" +
         formatDuration(convert) + ")";
}

std::string uploadFile(const UploadEnv& env, UploadRequest& req) {
  using clock = std::chrono::steady_clock;
  auto t1 = clock::now();
  SaveResult saved = saveFile(env, req);
  if (saved.err) return errorLine(saved.err);
  auto t2 = clock::now();
  ConvertResult conv = convertEPUB(env, saved.convert, saved.stored);
  // The stored upload remains in this case, though the answer is an error line.
  if (conv.err) return errorLine(conv.err);
  return successLine(conv.path, t2 - t1, clock::now() - t2);
}

}  // namespace dropquay
