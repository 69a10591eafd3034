// A streaming multipart/form-data reader. Bytes are fed in pieces of any size
// as they arrive; part data is passed on at once and never collected, so the
// memory it holds is bounded by the boundary and one part's header block.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace dropquay {

// The errors of a request that is not a multipart form.
const dq::Error& errNotMultipart();     // "request Content-Type isn't multipart/form-data"
const dq::Error& errMissingBoundary();  // "no multipart boundary param in Content-Type"

// The boundary of a multipart/form-data Content-Type value.
dq::Result<std::string> multipartBoundary(std::string_view contentType);

struct MultipartPart {
  std::string formName;                // the disposition's "name"; empty unless form-data
  std::optional<std::string> fileName;  // the "filename" parameter, as sent
  std::string contentType;
};

class MultipartHandler {
 public:
  virtual ~MultipartHandler() = default;
  virtual dq::Error partBegin(const MultipartPart& part) = 0;
  virtual dq::Error partData(std::string_view data) = 0;
  virtual dq::Error partEnd() = 0;
};

class MultipartReader {
 public:
  // Header blocks of one part beyond this size are refused.
  static constexpr std::size_t kMaxHeaderBytes = 16 * 1024;

  MultipartReader(std::string_view boundary, MultipartHandler& handler);

  // Feeds the next bytes of the body. After the first error every call fails
  // with it.
  dq::Error feed(std::string_view data);
  // The body has ended; fails unless the closing boundary was seen.
  dq::Error finish();
  // The closing boundary has been seen; what follows is ignored.
  bool done() const { return state_ == State::Epilogue; }

 private:
  enum class State { Preamble, Padding, PaddingLF, Headers, Body, Epilogue };

  // Runs the steps over v while they consume; returns the count consumed.
  dq::Result<std::size_t> run(std::string_view v);
  // Consumes what it can of v; returns the count consumed.
  dq::Result<std::size_t> step(std::string_view v);
  dq::Result<std::size_t> scan(std::string_view v);
  dq::Result<std::size_t> header(std::string_view v);
  dq::Error endHeaders();
  dq::Error fail(dq::Error e);

  MultipartHandler& handler_;
  std::string delim_;    // "\r\n--" + boundary
  std::string pending_;  // undecided bytes carried to the next feed
  std::string headers_;  // the current part's header block so far
  State state_ = State::Preamble;
  dq::Error err_;
};

}  // namespace dropquay
