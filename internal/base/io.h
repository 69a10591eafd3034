// Byte streams shared by every module: a pull Reader, a push Writer, an
// in-memory Buffer, and the end-of-input sentinel.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace dq::io {

// The end-of-input sentinel, compared with Error::is.
const Error& eof();

struct ReadResult {
  std::size_t n = 0;
  Error err;  // eof() at the end; may come with n > 0
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes into buf. Returns the count and, at the end of
  // input, eof(). A reader may return fewer bytes than asked for.
  virtual ReadResult read(std::span<char> buf) = 0;
  // Reads to the end of input, appending to out; returns the first error
  // other than eof(). A reader that holds its input in memory may hand the
  // bytes over whole instead of copying them through read().
  virtual Error readRest(std::string& out);
};

class Buffer;

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of data or fails.
  virtual Error write(std::string_view data) = 0;
  // The in-memory buffer this writer is, if it is one: a producer of many
  // small pieces may then append to it without a call per piece.
  virtual Buffer* contiguous() noexcept { return nullptr; }
};

// A growable byte buffer; clear() keeps its storage for reuse.
class Buffer final : public Writer {
 public:
  Error write(std::string_view data) override {
    bytes_.append(data);
    return Error();
  }
  Buffer* contiguous() noexcept override { return this; }
  void clear() noexcept { bytes_.clear(); }
  std::string& bytes() noexcept { return bytes_; }
  const std::string& bytes() const noexcept { return bytes_; }
  std::string_view view() const noexcept { return bytes_; }
  std::size_t size() const noexcept { return bytes_.size(); }

 private:
  std::string bytes_;
};

// Reads from a view of bytes that the caller keeps alive.
class ViewReader final : public Reader {
 public:
  explicit ViewReader(std::string_view data) : data_(data) {}
  ReadResult read(std::span<char> buf) override;
  std::size_t remaining() const noexcept { return data_.size() - pos_; }

 private:
  std::string_view data_;
  std::size_t pos_ = 0;
};

// Reads to the end of r, appending to out (r.readRest). Returns the first
// error other than eof().
Error readAll(Reader& r, std::string& out);

// Copies r to w through a buffer of `chunk` bytes; returns bytes copied and the
// first error other than eof().
struct CopyResult {
  std::uint64_t n = 0;
  Error err;
};
CopyResult copy(Writer& w, Reader& r, std::size_t chunk = 32 * 1024);

}  // namespace dq::io
