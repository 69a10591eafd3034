/*
 * Splits a multipart/form-data body into calls on a MultipartHandler while its bytes are still
 * arriving. Each feed goes through run and step, which choose the work by state: Preamble and Body
 * search for the delimiter, Padding and PaddingLF finish its line, Headers collects a part's
 * header block, and Epilogue swallows the rest. A complete part gives partBegin, then partData
 * zero or more times, then partEnd. Bytes that cannot be judged yet wait in pending_, so a
 * delimiter may be cut anywhere between two feeds. Call finish after the last feed, since only it
 * notices a truncated body.
 */
#include "server/multipart.h"

#include <cstring>
#include <vector>

#include "server/disposition.h"
#include "internal/mime/mediatype.h"
#include "internal/base/quote.h"
#include "internal/base/ascii.h"

namespace dropquay {

const dq::Error& errNotMultipart() {
  static const dq::Error e("request Content-Type isn't multipart/form-data");
  return e;
}

const dq::Error& errMissingBoundary() {
  static const dq::Error e("no multipart boundary param in Content-Type");
  return e;
}

// A value that does not parse or names another type counts as not multipart; the missing-boundary
// error is kept for the right type without the parameter.
dq::Result<std::string> multipartBoundary(std::string_view contentType) {
  if (contentType.empty()) return errNotMultipart();
  auto mt = dq::mime::ParseMediaType(contentType);
  if (!mt.ok() || mt->type != "multipart/form-data") return errNotMultipart();
  const std::string* boundary = mt->param("boundary");
  if (!boundary) return errMissingBoundary();
  // RFC 2046: 1 to 70 characters.
  if (boundary->empty() || boundary->size() > 70) return dq::Error("multipart: invalid boundary");
  return *boundary;
}

// The line break belongs to the delimiter, so the CR LF before a boundary is not delivered as part
// data. The handler is held by reference and must outlive the reader.
MultipartReader::MultipartReader(std::string_view boundary, MultipartHandler& handler)
    : handler_(handler), delim_("\r\n--" + std::string(boundary)) {
  // The first boundary may open the body without a line break before it.
  pending_ = "\r\n";
}

// Stores the first error only; a later one is dropped and the stored one returned.
dq::Error MultipartReader::fail(dq::Error e) {
  if (e && !err_) err_ = e;
  return err_;
}

dq::Result<std::size_t> MultipartReader::run(std::string_view v) {
  std::size_t pos = 0;
  while (pos < v.size() && state_ != State::Epilogue) {
    auto n = step(v.substr(pos));
    if (!n.ok()) return n.error();
    if (*n == 0) break;  // needs more bytes to decide
    pos += *n;
  }
  return pos;
}

dq::Error MultipartReader::feed(std::string_view data) {
  if (err_) return err_;
  // The undecided tail of the last piece is completed a few KiB at a time, so
  // that it never grows into a copy of the piece; then the rest is read where
  // it lies.
  constexpr std::size_t kStitch = 4096;
  // The loop ends with pending_ or data empty, or in the epilogue, so the direct read below cannot
  // let new bytes overtake older ones.
  while (!pending_.empty() && !data.empty() && state_ != State::Epilogue) {
    std::size_t take = std::min(data.size(), kStitch);
    pending_.append(data.substr(0, take));
    data.remove_prefix(take);
    auto n = run(pending_);
    if (!n.ok()) return fail(n.error());
    // A view passed to partData may point into pending_, so it is good only until the handler
    // returns; this erase moves the bytes under it.
    pending_.erase(0, *n);
  }
  if (state_ == State::Epilogue) {
    pending_.clear();
    return dq::Error();
  }
  if (data.empty()) return dq::Error();
  auto n = run(data);
  if (!n.ok()) return fail(n.error());
  if (state_ == State::Epilogue) return dq::Error();
  // pending_ is empty here, so nothing is lost. What remains is at most a whole delimiter and one
  // "-" whose successor has not arrived.
  pending_.assign(data.substr(*n));
  return dq::Error();
}

dq::Error MultipartReader::finish() {
  if (err_) return err_;
  if (state_ != State::Epilogue) return fail(dq::Error("multipart: body ends before the closing boundary"));
  return dq::Error();
}

dq::Result<std::size_t> MultipartReader::step(std::string_view v) {
  switch (state_) {
    case State::Preamble:
    case State::Body:
      return scan(v);
    case State::Padding: {
      std::size_t n = 0;
      while (n < v.size() && (v[n] == ' ' || v[n] == '\t')) n++;
      if (n < v.size()) {
        if (v[n] == '\r') {
          // The CR gets a state of its own because its LF may come only with the next feed. A bare
          // LF is accepted too.
          state_ = State::PaddingLF;
          n++;
        } else if (v[n] == '\n') {
          state_ = State::Headers;
          n++;
        } else {
          return dq::Error("multipart: malformed boundary line");
        }
      }
      return n;
    }
    case State::PaddingLF:
      if (v[0] != '\n') return dq::Error("multipart: malformed boundary line");
      state_ = State::Headers;
      return std::size_t{1};
    case State::Headers:
      return header(v);
    case State::Epilogue:
      return v.size();
  }
  return v.size();
}

// Looks for the delimiter; bytes before it are part data (or preamble).
dq::Result<std::size_t> MultipartReader::scan(std::string_view v) {
  const bool body = state_ == State::Body;
  std::size_t from = 0;
  for (;;) {
    const void* hit = memmem(v.data() + from, v.size() - from, delim_.data(), delim_.size());
    if (!hit) break;
    std::size_t at = static_cast<const char*>(hit) - v.data();
    std::size_t after = at + delim_.size();
    if (after >= v.size()) {
      // The delimiter's end is here but not what follows it: wait.
      if (body && at > 0) {
        // The bytes before the hit are certainly data and go out now. The delimiter stays behind,
        // so the next scan finds it at 0 and delivers nothing twice.
        if (auto e = handler_.partData(v.substr(0, at))) return e;
      }
      return at;
    }
    char c = v[after];
    bool closing = false;
    bool delimiter = c == ' ' || c == '\t' || c == '\r' || c == '\n';
    if (c == '-') {
      if (after + 1 >= v.size()) {
        if (body && at > 0) {
          if (auto e = handler_.partData(v.substr(0, at))) return e;
        }
        return at;
      }
      // One dash is not enough: with the boundary "b", a line "--b-x" is still data, while "--b--"
      // closes the body.
      closing = delimiter = v[after + 1] == '-';
    }
    if (!delimiter) {
      // A longer string that merely begins like the delimiter: it is data.
      from = at + 1;
      continue;
    }
    if (body) {
      if (at > 0) {
        if (auto e = handler_.partData(v.substr(0, at))) return e;
      }
      if (auto e = handler_.partEnd()) return e;
    }
    if (closing) {
      state_ = State::Epilogue;
      return v.size();
    }
    state_ = State::Padding;
    headers_.clear();
    // The byte after the delimiter is left unconsumed, for Padding to judge.
    return after;
  }
  // No delimiter: everything is data except a tail that may begin one.
  std::size_t keep = 0;
  // With the boundary "b" the delimiter has 5 bytes, so at most 4 are held back: a piece ending in
  // "x", CR, LF, "-" keeps 3 and releases the "x". The longest match is tried first, so that no
  // byte of a possible delimiter is released.
  std::size_t maxKeep = std::min(v.size(), delim_.size() - 1);
  for (std::size_t k = maxKeep; k > 0; k--) {
    if (std::memcmp(v.data() + v.size() - k, delim_.data(), k) == 0) {
      keep = k;
      break;
    }
  }
  std::size_t n = v.size() - keep;
  if (body && n > 0) {
    if (auto e = handler_.partData(v.substr(0, n))) return e;
  }
  return n;
}

// Collects the header block up to its empty line.
dq::Result<std::size_t> MultipartReader::header(std::string_view v) {
  std::size_t nl = v.find('\n');
  std::size_t take = nl == std::string_view::npos ? v.size() : nl + 1;
  // Checked before appending, so headers_ stays within the limit even when a single line never
  // ends.
  if (headers_.size() + take > kMaxHeaderBytes) return dq::Error("multipart: part header too large");
  headers_.append(v.substr(0, take));
  if (nl == std::string_view::npos) return take;
  // A complete line; the block ends with an empty one.
  std::string_view block = headers_;
  // Tested on the whole block, because a line may have arrived over several feeds. The first two
  // cases are a part with no headers at all.
  bool end = block == "\n" || block == "\r\n" || block.ends_with("\n\n") || block.ends_with("\n\r\n");
  if (end) {
    if (auto e = endHeaders()) return e;
  }
  return take;
}

namespace {

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) s.remove_suffix(1);
  return s;
}


}  // namespace

dq::Error MultipartReader::endHeaders() {
  MultipartPart part;
  std::string_view block = headers_;
  std::string disposition;
  while (!block.empty()) {
    std::size_t nl = block.find('\n');
    std::string_view line = block.substr(0, nl);
    block = nl == std::string_view::npos ? std::string_view() : block.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.empty()) break;
    if (line.front() == ' ' || line.front() == '\t') continue;  // obsolete folding: ignored
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) {
      return dq::Error("multipart: malformed MIME header line: " + dq::quote(line));
    }
    std::string_view name = trim(line.substr(0, colon));
    std::string_view value = trim(line.substr(colon + 1));
    // For both headers the first non-empty value wins, and repeats are ignored.
    if (dq::ascii::equalFold(name, "Content-Disposition") && disposition.empty()) {
      disposition.assign(value);
    } else if (dq::ascii::equalFold(name, "Content-Type") && part.contentType.empty()) {
      part.contentType.assign(value);
    }
  }
  // A disposition that does not parse leaves the part nameless; it is skipped.
  if (!disposition.empty()) {
    auto mt = parseDisposition(disposition);
    if (mt.ok()) {
      // The form name is taken from "form-data" alone, but the file name from whatever disposition
      // parses.
      if (mt->type == "form-data") {
        auto it = mt->params.find("name");
        if (it != mt->params.end()) part.formName = it->second;
      }
      auto f = mt->params.find("filename");
      if (f != mt->params.end()) part.fileName = f->second;
    }
  }
  headers_.clear();
  state_ = State::Body;
  return handler_.partBegin(part);
}

}  // namespace dropquay
