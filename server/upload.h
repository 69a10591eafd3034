// The upload route: store the one file of a multipart form in the upload
// folder and, when asked, convert a stored EPUB into a KEPUB beside it.
#pragma once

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

// The whole route: the one answer line (no line feed at the end).
std::string uploadFile(const UploadEnv& env, UploadRequest& req);

// Where a client's file name is stored, or why it is refused: its last
// element made safe for FAT storage (see fatSafeName). Names that reduce to a
// folder or to nothing, and names of the server's own files, are refused.
dq::Result<std::string> storedPathFor(std::string_view uploadPath, std::string_view fileName);

// The output name of a converted book: every ".epub" of the file name
// becomes ".kepub.epub", and a name grown too long is cut to fit.
std::string kepubPathFor(const std::string& stored);

}  // namespace dropquay
