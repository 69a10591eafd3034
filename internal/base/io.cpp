#include "internal/base/io.h"

#include <algorithm>
#include <cstring>
#include <vector>

namespace dq::io {

const Error& eof() {
  static const Error e("EOF");
  return e;
}

ReadResult ViewReader::read(std::span<char> buf) {
  if (pos_ >= data_.size()) return {0, eof()};
  std::size_t n = std::min(buf.size(), data_.size() - pos_);
  std::memcpy(buf.data(), data_.data() + pos_, n);
  pos_ += n;
  return {n, Error()};
}

Error readAll(Reader& r, std::string& out) { return r.readRest(out); }

Error Reader::readRest(std::string& out) {
  // The string grows geometrically and `used` tracks what holds data, so each
  // byte of storage is cleared at most once however small the reads are.
  std::size_t used = out.size();
  if (out.size() < used + 16 * 1024) out.resize(used + 16 * 1024);
  // A reader that keeps answering with nothing is broken; don't spin forever.
  int empty = 0;
  for (;;) {
    if (used == out.size()) out.resize(out.size() * 2);
    ReadResult res = read(std::span<char>(out.data() + used, out.size() - used));
    used += res.n;
    if (res.err) {
      out.resize(used);
      return res.err.is(eof()) ? Error() : res.err;
    }
    if (res.n == 0) {
      if (++empty >= 100) {
        out.resize(used);
        return Error("multiple Read calls return no data or error");
      }
    } else {
      empty = 0;
    }
  }
}

CopyResult copy(Writer& w, Reader& r, std::size_t chunk) {
  std::vector<char> buf(chunk);
  CopyResult out;
  int empty = 0;
  for (;;) {
    ReadResult res = r.read(buf);
    if (res.n > 0) {
      empty = 0;
      if (Error e = w.write(std::string_view(buf.data(), res.n))) {
        out.err = e;
        return out;
      }
      out.n += res.n;
    } else if (!res.err && ++empty >= 100) {
      out.err = Error("multiple Read calls return no data or error");
      return out;
    }
    if (res.err) {
      if (!res.err.is(eof())) out.err = res.err;
      return out;
    }
  }
}

}  // namespace dq::io
