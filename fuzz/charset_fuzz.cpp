// The character-set decoders over arbitrary bytes. The first byte picks one of
// the encodings (its canonical name, looked up again with letter case and
// white space varied by the second byte); the rest is decoded in one call and
// again in pieces whose sizes come from the input, as a stream hands them in.
// Both must give the same bytes, valid UTF-8 without surrogates, and a piece
// may hold back no more than one cut-off sequence. Detection over the same
// bytes must name an encoding of the table, and the reader it drives, fed in
// small pieces, must yield what decoding with that encoding gives.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/io.h"
#include "markup/charset/charset.h"

namespace {

namespace cs = markup::charset;

void check(bool ok, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "charset fuzz: %s\n", what);
    std::abort();
  }
}

// Strict UTF-8: shortest forms only, no surrogates, nothing above U+10FFFF.
bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    unsigned char b = static_cast<unsigned char>(s[i]);
    std::size_t len;
    char32_t c;
    if (b < 0x80) {
      ++i;
      continue;
    } else if (b >= 0xC2 && b <= 0xDF) {
      len = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      len = 3;
      c = b & 0x0F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      len = 4;
      c = b & 0x07;
    } else {
      return false;
    }
    if (s.size() - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char t = static_cast<unsigned char>(s[i + k]);
      if ((t & 0xC0) != 0x80) return false;
      c = c << 6 | (t & 0x3F);
    }
    if ((len == 3 && c < 0x800) || (len == 4 && (c < 0x10000 || c > 0x10FFFF))) return false;
    if (c >= 0xD800 && c <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

// Piece sizes of 1 to 8 bytes, taken in turn from the input's own bytes.
class Pieces {
 public:
  explicit Pieces(std::string_view data) : data_(data) {}
  std::size_t next() {
    if (data_.empty()) return 1;
    return 1 + static_cast<unsigned char>(data_[turn_++ % data_.size()]) % 8;
  }

 private:
  std::string_view data_;
  std::size_t turn_ = 0;
};

// Hands out the input in those pieces; as the flags ask, with an empty read
// after every few pieces, and with the end reported along with the last bytes.
class PieceReader final : public dq::io::Reader {
 public:
  PieceReader(std::string_view data, bool idle, bool eofWithData)
      : data_(data), pieces_(data), idle_(idle), eofWithData_(eofWithData) {}
  dq::io::ReadResult read(std::span<char> buf) override {
    if (pos_ == data_.size()) return {0, dq::io::eof()};
    if (idle_ && ++reads_ % 4 == 0) return {0, dq::Error()};
    std::size_t n = std::min({pieces_.next(), buf.size(), data_.size() - pos_});
    std::copy_n(data_.data() + pos_, n, buf.data());
    pos_ += n;
    if (eofWithData_ && pos_ == data_.size()) return {n, dq::io::eof()};
    return {n, dq::Error()};
  }

 private:
  std::string_view data_;
  Pieces pieces_;
  std::size_t pos_ = 0;
  std::size_t reads_ = 0;
  bool idle_, eofWithData_;
};

std::string decodeWhole(const cs::Encoding& e, std::string_view in) {
  std::string out;
  auto d = e.newDecoder();
  check(d->decode(in, true, out) == in.size(), "a last call left bytes unconsumed");
  return out;
}

std::string decodePieces(const cs::Encoding& e, std::string_view in) {
  std::string out, held;
  auto d = e.newDecoder();
  Pieces pieces(in);
  for (std::size_t pos = 0; pos < in.size();) {
    std::size_t n = std::min(pieces.next(), in.size() - pos);
    held.append(in.substr(pos, n));
    pos += n;
    std::size_t used = d->decode(held, false, out);
    check(used <= held.size(), "consumed more than it was given");
    held.erase(0, used);
    // The longest cut-off sequence of any encoding is three bytes.
    check(held.size() <= 3, "held back more than one cut-off sequence");
  }
  check(d->decode(held, true, out) == held.size(), "a last call left bytes unconsumed");
  return out;
}

std::string label(std::string_view name, unsigned char how) {
  std::string l;
  if (how & 1) l += " \t";
  for (char c : name) l += (how & 2) && c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
  if (how & 4) l += "\n\f\r";
  return l;
}

void checkDetection(std::string_view in, unsigned char how) {
  cs::Detection d = cs::DetermineEncoding(in, {});
  auto all = cs::Encodings();
  check(d.encoding && d.encoding >= all.data() && d.encoding < all.data() + all.size(),
        "detection gave an encoding outside the table");
  check(d.name == d.encoding->name, "detection named another encoding than it gave");

  PieceReader src(in, how & 8, how & 16);
  auto r = cs::NewReader(src, {});
  if (in.empty()) {
    check(!r.ok() && r.error().is(dq::io::eof()), "an empty document did not end at once");
    return;
  }
  check(r.ok(), "the reader failed over a source that cannot fail");
  std::string got;
  dq::Error err = dq::io::readAll(*r.value(), got);
  if (err) std::fprintf(stderr, "%s\n", err.message().c_str());
  check(err.ok(), "reading failed over a source that cannot fail");
  if (d.passThrough) {
    check(got == in, "a pass-through changed the bytes");
  } else if (d.fallback) {
    // A plain ASCII start leaves the choice to the first non-ASCII bytes:
    // they pass through as UTF-8 or the whole is windows-1252.
    bool same = got == in;
    check(same || got == decodeWhole(*d.encoding, in), "the fallback read neither way");
    check(same || !validUtf8(in), "valid UTF-8 after an ASCII start was not kept");
  } else {
    check(got == decodeWhole(*d.encoding, in), "the reader decoded otherwise than its encoding");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  auto all = cs::Encodings();
  check(all.size() == 40, "the table does not hold 40 encodings");
  const cs::Encoding& want = all[data[0] % all.size()];
  const cs::Encoding* e = cs::Lookup(label(want.name, data[1]));
  check(e == &want, "a canonical name did not look up its own encoding");

  std::string_view in(reinterpret_cast<const char*>(data) + 2, size - 2);
  std::string whole = decodeWhole(*e, in);
  check(validUtf8(whole), "the output is not valid UTF-8");
  check(decodePieces(*e, in) == whole, "decoding in pieces differs from one call");

  checkDetection(in, data[1]);
  return 0;
}
