// The upload route: store the one file of a multipart form in the upload
// folder and, when asked, convert a stored EPUB into a KEPUB beside it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "kepub/convert/limits.h"
#include "kepub/convert/source.h"

namespace dropquay {

// How a stored EPUB is opened as a file tree and converted.
struct BookConverter {
  std::function<dq::Result<std::unique_ptr<kepub::EntrySource>>(const std::string& path)> open;
  std::function<dq::Error(const dq::Context& ctx, dq::io::Writer& sink, kepub::EntrySource& book)> convert;
};

// The zip reader and a fresh default converter for every book, within
// `limits`.
BookConverter defaultBookConverter(const kepub::Limits& limits = {});

struct UploadEnv {
  std::string uploadPath;
  BookConverter converter = defaultBookConverter();
  // Receives each console line; null writes it to standard output.
  std::function<void(std::string_view line)> console;
  // The bytes the upload folder can still take; null asks its file system.
  std::function<dq::Result<std::uint64_t>()> freeSpace;
};

// What the handler needs of an HTTP request.
struct UploadRequest {
  std::string method;
  std::string contentType;
  std::string rawQuery;
  dq::io::Reader* body = nullptr;  // may be null for no body
  std::optional<std::uint64_t> contentLength;  // as the client declared it
};

// "please use HTTP POST method to upload file" and "http: no such file".
const dq::Error& errNotPost();
const dq::Error& errMissingFile();

struct SaveResult {
  bool convert = false;
  std::string stored;
  dq::Error err;
};

// The form of one upload, fed its body as the body arrives: saveFile in steps,
// each a bounded piece of work (parsing what came, writing it to the file), so
// that a server can read the body in one place and store it in another. One
// caller at a time.
class UploadIntake {
 public:
  UploadIntake(const UploadEnv& env, const std::string& method, const std::string& contentType,
               const std::string& rawQuery, std::optional<std::uint64_t> contentLength);
  ~UploadIntake();  // drops a partial file
  UploadIntake(const UploadIntake&) = delete;
  UploadIntake& operator=(const UploadIntake&) = delete;

  // Why the request is refused before its body is read: the method, the
  // query, the Content-Type, a declared length beyond the free space. No
  // error: feed it the body.
  const dq::Error& refused() const;
  // The next bytes of the body. After an error the rest is not wanted and the
  // error is what finish() returns.
  dq::Error feed(std::string_view data);
  // The body has ended: whole, or broken off with `bodyErr` (the io eof
  // counts as whole). Prints the console line and stores the file part.
  SaveResult finish(const dq::Error& bodyErr);

 private:
  struct State;
  const UploadEnv& env_;
  std::unique_ptr<State> state_;
};

// Reads the form and stores its file part. The file appears under its name
// only once it has arrived whole; on any failure nothing is left behind.
SaveResult saveFile(const UploadEnv& env, UploadRequest& req);

struct ConvertResult {
  std::string path;
  dq::Error err;
};

// Converts a stored EPUB when asked and its name calls for it. The KEPUB
// appears only when the conversion succeeded, and only then is the upload
// removed; a failed conversion keeps the upload and leaves no output.
ConvertResult convertEPUB(const UploadEnv& env, bool convert, const std::string& stored);

// The conversion itself, whatever the names: `stored` into `output`, written
// whole or not at all, `stored` removed once `output` is complete.
ConvertResult convertBook(const UploadEnv& env, const std::string& stored, const std::string& output);

// Whether a stored upload is converted: asked for, and its file name holds
// ".epub" but not ".kepub.epub" (case-sensitive).
bool wantsConversion(bool convert, const std::string& stored);

// The whole route: the one answer line (no line feed at the end).
std::string uploadFile(const UploadEnv& env, UploadRequest& req);

// The route's two answer lines, for callers that run its steps apart.
std::string errorLine(const dq::Error& err);
std::string successLine(const std::string& path, std::chrono::nanoseconds save, std::chrono::nanoseconds convert);

// Where a client's file name is stored, or why it is refused: its last
// element made safe for FAT storage (see fatSafeName). Names that reduce to a
// folder or to nothing, and names of the server's own files, are refused.
dq::Result<std::string> storedPathFor(std::string_view uploadPath, std::string_view fileName);

// The output name of a converted book: every ".epub" of the file name
// becomes ".kepub.epub", and a name grown too long is cut to fit.
std::string kepubPathFor(const std::string& stored);

}  // namespace dropquay
