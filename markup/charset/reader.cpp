#include <algorithm>
#include <cstring>
#include <string>

#include "markup/charset/charset.h"
#include "internal/base/utf8.h"
#include "markup/charset/utf8.h"

namespace markup::charset {

namespace {

constexpr std::size_t kPreviewSize = 1024;
constexpr std::size_t kBlockSize = 4096;
constexpr int kMaxEmptyReads = 100;

using dq::io::ReadResult;

// Reads one block of the source behind the bytes in `into`, noting the end or
// a failure. A read that gives nothing is tried again rather than handed on:
// the decoder may swallow many blocks that yield no text (escapes, or all of
// a document in the replacement encoding), and a caller counting empty reads
// would take that stretch for a broken source. A source that gives nothing a
// hundred times in a row is broken, as for the preview.
void fillBlock(dq::io::Reader& src, std::string& into, bool& done, dq::Error& err) {
  std::size_t old = into.size();
  into.resize(old + kBlockSize);
  for (int empty = 0;;) {
    ReadResult r = src.read(std::span<char>(into.data() + old, kBlockSize));
    into.resize(old + r.n);
    if (r.err) {
      if (r.err.is(dq::io::eof()))
        done = true;
      else
        err = r.err;
    }
    if (r.n > 0 || r.err) return;
    if (++empty >= kMaxEmptyReads) {
      err = dq::Error("multiple Read calls return no data or error");
      return;
    }
    into.resize(old + kBlockSize);
  }
}

// Yields the preview, then the rest of the source untouched.
class PassThroughReader final : public dq::io::Reader {
 public:
  PassThroughReader(dq::io::Reader& src, std::string preview, bool srcDone)
      : src_(src), preview_(std::move(preview)), srcDone_(srcDone) {}

  ReadResult read(std::span<char> buf) override {
    if (pos_ < preview_.size()) {
      std::size_t n = std::min(buf.size(), preview_.size() - pos_);
      std::memcpy(buf.data(), preview_.data() + pos_, n);
      pos_ += n;
      return {n, dq::Error()};
    }
    if (srcDone_) return {0, dq::io::eof()};
    return src_.read(buf);
  }

 private:
  dq::io::Reader& src_;
  std::string preview_;
  std::size_t pos_ = 0;
  bool srcDone_;
};

// Decodes the preview and then the source, a block at a time, as the caller
// reads.
class DecodingReader final : public dq::io::Reader {
 public:
  DecodingReader(dq::io::Reader& src, std::string preview, bool srcDone, std::unique_ptr<Decoder> dec)
      : src_(src), dec_(std::move(dec)), in_(std::move(preview)), srcDone_(srcDone) {
    in_.reserve(kBlockSize + 8);
  }

  ReadResult read(std::span<char> buf) override {
    while (outPos_ == out_.size()) {
      out_.clear();
      outPos_ = 0;
      if (finished_) return {0, srcErr_ ? srcErr_ : dq::io::eof()};
      // The preview is decoded before anything more is read.
      if (primed_ && !srcDone_ && srcErr_.ok()) fill();
      primed_ = true;
      bool last = srcDone_ || !srcErr_.ok();
      in_.erase(0, dec_->decode(in_, last, out_));
      finished_ = last;
    }
    std::size_t n = std::min(buf.size(), out_.size() - outPos_);
    std::memcpy(buf.data(), out_.data() + outPos_, n);
    outPos_ += n;
    return {n, dq::Error()};
  }

 private:
  void fill() { fillBlock(src_, in_, srcDone_, srcErr_); }

  dq::io::Reader& src_;
  std::unique_ptr<Decoder> dec_;
  std::string in_;   // bytes not yet decoded
  std::string out_;  // decoded bytes not yet read
  std::size_t outPos_ = 0;
  bool srcDone_;
  bool primed_ = false;
  bool finished_ = false;
  dq::Error srcErr_;
};

bool plainAscii(std::string_view preview) {
  std::string_view cut = detail::cutPartialSequence(preview);
  return dq::utf8::asciiRun(reinterpret_cast<const unsigned char*>(cut.data()), cut.size()) == cut.size();
}

// A document whose first kilobyte is plain ASCII and declares nothing would
// be read as windows-1252, which garbles UTF-8 text further on (a book's
// curly quotes become "â€™"). Both readings agree on ASCII, so the bytes pass
// through until the first non-ASCII byte; the kilobyte from there on then
// gets the same UTF-8 guess the preview had, and decides the rest.
class DeferredReader final : public dq::io::Reader {
 public:
  DeferredReader(dq::io::Reader& src, std::string preview, bool srcDone)
      : src_(src), pending_(std::move(preview)), srcDone_(srcDone) {}

  ReadResult read(std::span<char> buf) override {
    if (inner_) return readInner(buf);
    for (;;) {
      std::size_t ascii = asciiPrefix();
      if (ascii > 0) {
        // Plain ASCII reads the same either way: hand it out undecided.
        std::size_t n = std::min(buf.size(), ascii);
        std::memcpy(buf.data(), pending_.data(), n);
        pending_.erase(0, n);
        return {n, dq::Error()};
      }
      if (!pending_.empty()) {
        // One byte beyond the window tells whether the window ends the
        // document, however the source happens to report its end.
        if (pending_.size() <= kPreviewSize && !srcDone_ && srcErr_.ok()) {
          fill();
          continue;
        }
        decide();
        return readInner(buf);
      }
      if (!srcErr_.ok()) return {0, srcErr_};
      if (srcDone_) return {0, dq::io::eof()};
      fill();
    }
  }

 private:
  // The inner reader was made after the source had ended; a failure of the
  // source still reaches the caller in place of the end.
  ReadResult readInner(std::span<char> buf) {
    ReadResult r = inner_->read(buf);
    if (r.err.is(dq::io::eof()) && !srcErr_.ok()) r.err = srcErr_;
    return r;
  }

  std::size_t asciiPrefix() const {
    std::size_t i = 0;
    while (i < pending_.size() && static_cast<unsigned char>(pending_[i]) < 0x80) ++i;
    return i;
  }

  void fill() { fillBlock(src_, pending_, srcDone_, srcErr_); }

  // pending_ starts with the first non-ASCII byte.
  void decide() {
    std::string_view window(pending_.data(), std::min(pending_.size(), kPreviewSize));
    bool whole = srcDone_ && window.size() == pending_.size();
    if (!whole) window = detail::cutPartialSequence(window);
    const auto* bytes = reinterpret_cast<const unsigned char*>(window.data());
    bool utf8 = !window.empty() && dq::utf8::validPrefix(bytes, window.size()) == window.size();
    bool done = srcDone_ || !srcErr_.ok();
    if (utf8)
      inner_ = std::make_unique<PassThroughReader>(src_, std::move(pending_), done);
    else
      inner_ = std::make_unique<DecodingReader>(src_, std::move(pending_), done,
                                                Lookup("windows-1252")->newDecoder());
  }

  dq::io::Reader& src_;
  std::string pending_;
  bool srcDone_;
  dq::Error srcErr_;
  std::unique_ptr<dq::io::Reader> inner_;
};

}  // namespace

dq::Result<std::unique_ptr<dq::io::Reader>> NewReader(dq::io::Reader& source, std::string_view contentType) {
  std::string preview(kPreviewSize, '\0');
  std::size_t have = 0;
  bool done = false;
  for (int empty = 0; have < kPreviewSize;) {
    ReadResult r = source.read(std::span<char>(preview.data() + have, kPreviewSize - have));
    have += r.n;
    if (r.err) {
      if (!r.err.is(dq::io::eof())) return r.err;
      done = true;
      break;
    }
    if (r.n > 0) {
      empty = 0;
    } else if (++empty >= kMaxEmptyReads) {
      return dq::Error("multiple Read calls return no data or error");
    }
  }
  if (have == 0) return dq::io::eof();
  preview.resize(have);

  Detection d = DetermineEncoding(preview, contentType);
  std::unique_ptr<dq::io::Reader> r;
  if (d.passThrough)
    r = std::make_unique<PassThroughReader>(source, std::move(preview), done);
  else if (d.fallback && plainAscii(preview))
    r = std::make_unique<DeferredReader>(source, std::move(preview), done);
  else
    r = std::make_unique<DecodingReader>(source, std::move(preview), done, d.encoding->newDecoder());
  return r;
}

namespace {

// Decodes doc from `from` on by enc, the bytes before it kept. Valid UTF-8
// read as UTF-8 decodes to itself, so it is only checked.
void decodeFrom(std::string& doc, std::size_t from, const Encoding& enc) {
  std::string_view rest = std::string_view(doc).substr(from);
  if (enc.family == Family::Utf8 && dq::utf8::valid(rest)) return;
  std::string out(doc, 0, from);
  enc.newDecoder()->decode(rest, true, out);
  doc.swap(out);
}

}  // namespace

dq::Error DecodeInPlace(std::string& doc, std::string_view contentType) {
  if (doc.empty()) return dq::io::eof();
  const std::string_view preview = std::string_view(doc).substr(0, kPreviewSize);
  Detection d = DetermineEncoding(preview, contentType);
  if (d.passThrough) return dq::Error();
  if (!d.fallback || !plainAscii(preview)) {
    decodeFrom(doc, 0, *d.encoding);
    return dq::Error();
  }
  // As the deferred reader decides: ASCII up to the first other byte, then the
  // kilobyte from there tells UTF-8, passed through, from windows-1252.
  const auto* bytes = reinterpret_cast<const unsigned char*>(doc.data());
  const std::size_t first = dq::utf8::asciiRun(bytes, doc.size());
  if (first == doc.size()) return dq::Error();
  std::string_view window = std::string_view(doc).substr(first, kPreviewSize);
  if (first + window.size() < doc.size()) window = detail::cutPartialSequence(window);
  if (!window.empty() && dq::utf8::valid(window)) return dq::Error();
  decodeFrom(doc, first, *Lookup("windows-1252"));
  return dq::Error();
}

}  // namespace markup::charset
