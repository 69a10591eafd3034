// The decoders of the WHATWG Encoding Standard. Every decoder works on whole
// sequences: when a sequence is cut off by the end of the input it is left
// unconsumed (or becomes U+FFFD on the last call), so no decoder has to carry
// half a character from one call to the next. Where the standard "prepends"
// a byte to the stream, the sequence simply ends before that byte.
#include <cstring>
#include <utility>

#include "markup/charset/charset.h"
#include "markup/charset/tables.h"
#include "internal/base/utf8.h"
#include "markup/charset/utf8.h"

namespace markup::charset {

namespace {

using detail::kBig5;
using detail::kEucKr;
using detail::kGb18030;
using detail::kJis0208;
using detail::kJis0212;

constexpr char32_t kReplacement = 0xFFFD;


inline bool isAscii(unsigned char b) { return b < 0x80; }
inline bool in(unsigned char b, unsigned lo, unsigned hi) { return b >= lo && b <= hi; }

// No decoder writes more than three bytes per input byte, plus a few bytes
// for what the end of the input flushes; the output is sized for that once
// and cut back at the end.
class Output {
 public:
  Output(std::string& out, std::size_t inputSize) : out_(out), old_(out.size()) {
    out_.resize(old_ + inputSize * 3 + 8);
    p_ = out_.data() + old_;
  }
  ~Output() { out_.resize(static_cast<std::size_t>(p_ - out_.data())); }
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;

  void cp(char32_t c) { p_ = dq::utf8::encode(p_, c); }
  void byte(unsigned char b) { *p_++ = static_cast<char>(b); }
  void bytes(const unsigned char* b, std::size_t n) {
    std::memcpy(p_, b, n);
    p_ += n;
  }
  // Copies four bytes (the output always has that much room) and keeps len.
  void fixed4(const char* b, std::size_t len) {
    std::memcpy(p_, b, 4);
    p_ += len;
  }
  void bad() { cp(kReplacement); }
  // Writes c unless it is 0 (no character); tells which.
  bool mapped(char32_t c) {
    if (c) cp(c);
    return c != 0;
  }
  // Copies the run of ASCII bytes at s[i..n) and returns where it ends.
  std::size_t ascii(const unsigned char* s, std::size_t i, std::size_t n) {
    std::size_t r = dq::utf8::asciiRun(s + i, n - i);
    bytes(s + i, r);
    return i + r;
  }
  std::size_t size() const { return static_cast<std::size_t>(p_ - (out_.data() + old_)); }
  void truncate(std::size_t n) { p_ = out_.data() + old_ + n; }

 private:
  std::string& out_;
  std::size_t old_;
  char* p_;
};

inline const unsigned char* bytesOf(std::string_view in) {
  return reinterpret_cast<const unsigned char*>(in.data());
}

// The decoders below work on raw bytes and write through an Output sized
// for the input; run() has the contract of Decoder::decode.
template <class Derived>
class ByteDecoder : public Decoder {
 public:
  std::size_t decode(std::string_view input, bool last, std::string& out) final {
    Output o(out, input.size());
    return static_cast<Derived*>(this)->run(bytesOf(input), input.size(), last, o);
  }
};

// ---------------------------------------------------------------------------

// Most decoders share one loop that copies ASCII runs; map.sequence decodes
// the sequence at s (avail bytes on hand, the first not ASCII) and returns
// its length, or 0, writing nothing, when it is cut off. Where the standard
// reads a byte again, the length stops short of it.
template <class Map>
class SequenceDecoder final : public ByteDecoder<SequenceDecoder<Map>> {
 public:
  explicit SequenceDecoder(Map map = Map()) : map_(std::move(map)) {}
  std::size_t run(const unsigned char* s, std::size_t n, bool last, Output& o) {
    std::size_t i = 0;
    while (i < n) {
      if (s[i] < 0x80) {
        i = o.ascii(s, i, n);
        continue;
      }
      std::size_t k = map_.sequence(s + i, n - i, o);
      if (k == 0) {
        if (!last) return i;
        o.bad();  // one U+FFFD for the cut-off sequence
        return n;
      }
      i += k;
    }
    return n;
  }

 private:
  Map map_;
};

// Valid runs are copied whole; only a broken or cut-off sequence is looked
// at byte by byte.
class Utf8Decoder final : public ByteDecoder<Utf8Decoder> {
 public:
  std::size_t run(const unsigned char* s, std::size_t n, bool last, Output& o) {
    std::size_t i = 0;
    while (i < n) {
      std::size_t valid = dq::utf8::validPrefix(s + i, n - i);
      o.bytes(s + i, valid);
      i += valid;
      if (i == n) break;
      // The longest valid start of a sequence becomes one U+FFFD; the byte
      // that breaks it starts the next sequence.
      dq::utf8::Lead l = dq::utf8::lead(s[i]);
      std::size_t k = 1;
      if (l.need != 0xFF) {
        unsigned lower = l.lower, upper = l.upper;
        for (; k <= l.need && i + k < n && s[i + k] >= lower && s[i + k] <= upper; ++k) {
          lower = 0x80;
          upper = 0xBF;
        }
        if (i + k == n) {
          if (!last) return i;
          k = n - i;
        }
      }
      o.bad();
      i += k;
    }
    return n;
  }
};

// Single-byte text is mostly ASCII with accented letters every few bytes, too
// short a run for the ASCII copy to pay; a plain loop over the bytes is faster.
class SingleByteDecoder final : public Decoder {
 public:
  explicit SingleByteDecoder(const std::uint16_t* high) {
    for (int b = 0; b < 128; ++b) {
      char* e = dq::utf8::encode(utf8_[b], high[b] ? high[b] : kReplacement);
      len_[b] = static_cast<unsigned char>(e - utf8_[b]);
    }
  }
  std::size_t decode(std::string_view input, bool, std::string& out) override {
    Output o(out, input.size());
    for (unsigned char b : input) {
      if (b < 0x80)
        o.byte(b);
      else
        o.fixed4(utf8_[b - 0x80], len_[b - 0x80]);
    }
    return input.size();
  }

 private:
  char utf8_[128][4];
  unsigned char len_[128];
};

class XUserDefinedDecoder final : public Decoder {
 public:
  std::size_t decode(std::string_view input, bool, std::string& out) override {
    Output o(out, input.size());
    for (unsigned char b : input) o.cp(b < 0x80 ? b : 0xF780 + b - 0x80);
    return input.size();
  }
};

class ReplacementDecoder final : public Decoder {
 public:
  std::size_t decode(std::string_view input, bool, std::string& out) override {
    if (!input.empty() && !done_) {
      Output(out, 1).bad();
      done_ = true;
    }
    return input.size();
  }

 private:
  bool done_ = false;
};

// ---------------------------------------------------------------------------

template <bool BigEndian>
class Utf16Decoder final : public ByteDecoder<Utf16Decoder<BigEndian>> {
 public:
  std::size_t run(const unsigned char* s, std::size_t n, bool last, Output& o) {
    std::size_t i = 0;
    auto unit = [&](std::size_t at) -> char32_t {
      return BigEndian ? (s[at] << 8 | s[at + 1]) : (s[at + 1] << 8 | s[at]);
    };
    while (i < n) {
      if (n - i < 2) {
        if (!last) return i;
        o.bad();
        return n;
      }
      char32_t u = unit(i);
      if (u >= 0xD800 && u <= 0xDBFF) {
        if (n - i < 4) {
          // A lead surrogate and perhaps one byte at the end: one U+FFFD.
          if (!last) return i;
          o.bad();
          return n;
        }
        char32_t t = unit(i + 2);
        if (t >= 0xDC00 && t <= 0xDFFF) {
          o.cp(0x10000 + ((u - 0xD800) << 10) + (t - 0xDC00));
          i += 4;
        } else {
          o.bad();
          i += 2;
        }
      } else if (u >= 0xDC00 && u <= 0xDFFF) {
        o.bad();
        i += 2;
      } else {
        o.cp(u);
        i += 2;
      }
    }
    return n;
  }
};

// ---------------------------------------------------------------------------

char32_t gb18030Ranges(std::uint32_t pointer) {
  if ((pointer > 39419 && pointer < 189000) || pointer > 1237575) return 0;
  if (pointer == 7457) return 0xE7C7;
  if (pointer >= 189000) return 0x10000 + pointer - 189000;
  // The last range that starts at or before the pointer.
  std::size_t lo = 0, hi = detail::kGb18030RangeCount;
  while (hi - lo > 1) {
    std::size_t mid = (lo + hi) / 2;
    if (detail::kGb18030Ranges[mid].pointer <= pointer)
      lo = mid;
    else
      hi = mid;
  }
  const detail::Range& r = detail::kGb18030Ranges[lo];
  return r.cp + pointer - r.pointer;
}

// A sequence of `len` bytes that maps to nothing: one U+FFFD, and the last
// byte read again when it is ASCII.
inline std::size_t unmapped(Output& o, std::size_t len, unsigned char lastByte) {
  o.bad();
  return len > 1 && isAscii(lastByte) ? len - 1 : len;
}

// Encodings of one- and two-byte sequences: Map::first tells what a first
// byte is on its own (a code point, kLead or kBad); Map::second writes the
// character of a pair, or returns false when the pair maps to nothing.
constexpr char32_t kLead = 0x110000, kBad = 0x110001;

template <class Map>
struct PairMap {
  static std::size_t sequence(const unsigned char* s, std::size_t avail, Output& o) {
    char32_t c = Map::first(s[0]);
    if (c != kLead) {
      o.cp(c == kBad ? kReplacement : c);
      return 1;
    }
    if (avail < 2) return 0;
    return Map::second(s[0], s[1], o) ? 2 : unmapped(o, 2, s[1]);
  }
};

struct Big5Map {
  static char32_t first(unsigned char b) { return in(b, 0x81, 0xFE) ? kLead : kBad; }
  static bool second(unsigned char b, unsigned char b2, Output& o) {
    if (!in(b2, 0x40, 0x7E) && !in(b2, 0xA1, 0xFE)) return false;
    std::uint32_t pointer = (b - 0x81) * 157 + (b2 - (b2 < 0x7F ? 0x40 : 0x62));
    // Four pointers stand for a letter with a combining mark.
    if (pointer == 1133 || pointer == 1135 || pointer == 1164 || pointer == 1166) {
      o.cp(pointer < 1164 ? 0x00CA : 0x00EA);
      o.cp(pointer == 1133 || pointer == 1164 ? 0x0304 : 0x030C);
      return true;
    }
    return o.mapped(kBig5[pointer]);
  }
};

struct ShiftJisMap {
  static char32_t first(unsigned char b) {
    if (b == 0x80) return 0x80;
    if (in(b, 0xA1, 0xDF)) return 0xFF61 - 0xA1 + b;
    return in(b, 0x81, 0x9F) || in(b, 0xE0, 0xFC) ? kLead : kBad;
  }
  static bool second(unsigned char b, unsigned char b2, Output& o) {
    if (!in(b2, 0x40, 0x7E) && !in(b2, 0x80, 0xFC)) return false;
    std::uint32_t pointer = (b - (b < 0xA0 ? 0x81 : 0xC1)) * 188 + b2 - (b2 < 0x7F ? 0x40 : 0x41);
    // The user-defined area maps onto the private use area.
    if (pointer >= 8836 && pointer <= 10715) return o.mapped(0xE000 - 8836 + pointer);
    return o.mapped(kJis0208[pointer]);
  }
};

struct EucKrMap {
  static char32_t first(unsigned char b) { return in(b, 0x81, 0xFE) ? kLead : kBad; }
  static bool second(unsigned char b, unsigned char b2, Output& o) {
    return in(b2, 0x41, 0xFE) && o.mapped(kEucKr[(b - 0x81) * 190 + b2 - 0x41]);
  }
};

struct EucJpMap {
  static std::size_t sequence(const unsigned char* s, std::size_t avail, Output& o) {
    unsigned char b = s[0];
    if (b != 0x8E && b != 0x8F && !in(b, 0xA1, 0xFE)) return unmapped(o, 1, b);
    if (avail < 2) return 0;
    unsigned char b2 = s[1];
    if (b == 0x8E && in(b2, 0xA1, 0xDF)) {
      o.cp(0xFF61 - 0xA1 + b2);
      return 2;
    }
    if (b == 0x8F && in(b2, 0xA1, 0xFE)) {
      if (avail < 3) return 0;
      unsigned char b3 = s[2];
      bool ok = in(b3, 0xA1, 0xFE) && o.mapped(kJis0212[(b2 - 0xA1) * 94 + b3 - 0xA1]);
      return ok ? 3 : unmapped(o, 3, b3);
    }
    bool ok = in(b, 0xA1, 0xFE) && in(b2, 0xA1, 0xFE) && o.mapped(kJis0208[(b - 0xA1) * 94 + b2 - 0xA1]);
    return ok ? 2 : unmapped(o, 2, b2);
  }
};

struct Gb18030Map {
  static std::size_t sequence(const unsigned char* s, std::size_t avail, Output& o) {
    unsigned char b = s[0];
    if (b == 0x80) {
      o.cp(0x20AC);
      return 1;
    }
    if (b == 0xFF) return unmapped(o, 1, b);
    if (avail < 2) return 0;
    unsigned char b2 = s[1];
    if (!in(b2, 0x30, 0x39)) {
      bool ok = (in(b2, 0x40, 0x7E) || in(b2, 0x80, 0xFE)) &&
                o.mapped(kGb18030[(b - 0x81) * 190 + (b2 - (b2 < 0x7F ? 0x40 : 0x41))]);
      return ok ? 2 : unmapped(o, 2, b2);
    }
    // Four bytes. A broken one loses only its first byte; the rest is read again.
    if (avail < 3) return 0;
    if (!in(s[2], 0x81, 0xFE)) return unmapped(o, 1, b);
    if (avail < 4) return 0;
    if (!in(s[3], 0x30, 0x39)) return unmapped(o, 1, b);
    std::uint32_t pointer =
        (b - 0x81) * (10 * 126 * 10) + (b2 - 0x30) * (10 * 126) + (s[2] - 0x81) * 10 + (s[3] - 0x30);
    if (!o.mapped(gb18030Ranges(pointer))) o.bad();
    return 4;
  }
};

// ---------------------------------------------------------------------------

// ISO-2022-JP is a state machine over single bytes. At the end of a call that
// is not the last, the machine is rolled back to the last point where no
// escape sequence or double-byte character was under way, and the bytes from
// there on are left unconsumed.
class Iso2022JpDecoder final : public ByteDecoder<Iso2022JpDecoder> {
 public:
  std::size_t run(const unsigned char* s, std::size_t n, bool last, Output& o) {
    std::size_t i = 0;
    Saved saved{};
    for (;;) {
      if (state_ <= LeadByte) saved = {i, o.size(), state_, outState_, output_};
      if (i == n) {
        if (!last) {
          state_ = saved.state;
          outState_ = saved.outState;
          output_ = saved.output;
          o.truncate(saved.outSize);
          return saved.pos;
        }
        switch (state_) {
          case Ascii: case Roman: case Katakana: case LeadByte:
            return n;
          case TrailByte:
            state_ = LeadByte;
            o.bad();
            continue;
          case EscapeStart:
            output_ = false;
            state_ = outState_;
            o.bad();
            continue;
          case Escape:
            // The byte after the escape is read again in the old state.
            lead_ = 0;
            --i;
            output_ = false;
            state_ = outState_;
            o.bad();
            continue;
        }
      }
      unsigned char b = s[i++];
      switch (state_) {
        case Ascii:
        case Roman:
          if (b == 0x1B) {
            state_ = EscapeStart;
          } else if (b <= 0x7F && b != 0x0E && b != 0x0F) {
            output_ = false;
            if (state_ == Roman && b == 0x5C)
              o.cp(0xA5);
            else if (state_ == Roman && b == 0x7E)
              o.cp(0x203E);
            else
              o.byte(b);
          } else {
            output_ = false;
            o.bad();
          }
          break;
        case Katakana:
          if (b == 0x1B) {
            state_ = EscapeStart;
          } else {
            output_ = false;
            if (in(b, 0x21, 0x5F))
              o.cp(0xFF61 - 0x21 + b);
            else
              o.bad();
          }
          break;
        case LeadByte:
          if (b == 0x1B) {
            state_ = EscapeStart;
          } else if (in(b, 0x21, 0x7E)) {
            output_ = false;
            lead_ = b;
            state_ = TrailByte;
          } else {
            output_ = false;
            o.bad();
          }
          break;
        case TrailByte:
          if (b == 0x1B) {
            state_ = EscapeStart;
            o.bad();
          } else {
            state_ = LeadByte;
            char32_t c = in(b, 0x21, 0x7E) ? kJis0208[(lead_ - 0x21) * 94 + b - 0x21] : 0;
            if (c)
              o.cp(c);
            else
              o.bad();
          }
          break;
        case EscapeStart:
          if (b == 0x24 || b == 0x28) {
            lead_ = b;
            state_ = Escape;
          } else {
            --i;
            output_ = false;
            state_ = outState_;
            o.bad();
          }
          break;
        case Escape: {
          unsigned char l = lead_;
          lead_ = 0;
          State next = Escape;  // none
          if (l == 0x28 && b == 0x42) next = Ascii;
          if (l == 0x28 && b == 0x4A) next = Roman;
          if (l == 0x28 && b == 0x49) next = Katakana;
          if (l == 0x24 && (b == 0x40 || b == 0x42)) next = LeadByte;
          if (next != Escape) {
            state_ = outState_ = next;
            // Two escape sequences in a row hide nothing but are an error.
            bool wasOutput = output_;
            output_ = true;
            if (wasOutput) o.bad();
          } else {
            i -= 2;
            output_ = false;
            state_ = outState_;
            o.bad();
          }
          break;
        }
      }
    }
  }

 private:
  enum State : std::uint8_t { Ascii, Roman, Katakana, LeadByte, TrailByte, EscapeStart, Escape };
  struct Saved {
    std::size_t pos, outSize;
    State state, outState;
    bool output;
  };
  State state_ = Ascii;
  State outState_ = Ascii;
  unsigned char lead_ = 0;
  bool output_ = false;
};

}  // namespace

std::unique_ptr<Decoder> Encoding::newDecoder() const {
  switch (family) {
    case Family::Utf8: return std::make_unique<Utf8Decoder>();
    case Family::SingleByte: return std::make_unique<SingleByteDecoder>(high);
    case Family::Gb18030: return std::make_unique<SequenceDecoder<Gb18030Map>>();
    case Family::Big5: return std::make_unique<SequenceDecoder<PairMap<Big5Map>>>();
    case Family::EucJp: return std::make_unique<SequenceDecoder<EucJpMap>>();
    case Family::Iso2022Jp: return std::make_unique<Iso2022JpDecoder>();
    case Family::ShiftJis: return std::make_unique<SequenceDecoder<PairMap<ShiftJisMap>>>();
    case Family::EucKr: return std::make_unique<SequenceDecoder<PairMap<EucKrMap>>>();
    case Family::Replacement: return std::make_unique<ReplacementDecoder>();
    case Family::Utf16Be: return std::make_unique<Utf16Decoder<true>>();
    case Family::Utf16Le: return std::make_unique<Utf16Decoder<false>>();
    case Family::XUserDefined: return std::make_unique<XUserDefinedDecoder>();
  }
  return nullptr;
}

}  // namespace markup::charset
