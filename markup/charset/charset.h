// Character sets of content documents: the WHATWG encodings with their label
// table, their decoders to UTF-8, the detection of a document's encoding from
// its first 1024 bytes, and a reader that yields a document as UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace markup::charset {

// Streaming decoder to UTF-8. Malformed or unmapped input becomes U+FFFD.
class Decoder {
 public:
  virtual ~Decoder() = default;
  // Appends the UTF-8 of `in` to out and returns how many bytes of `in` were
  // consumed. Unless `last`, the bytes of an incomplete sequence at the end
  // are left unconsumed: the caller hands them in again, in front of the
  // following bytes, and the result is the same as for one whole call. With
  // `last` everything is consumed.
  virtual std::size_t decode(std::string_view in, bool last, std::string& out) = 0;
};

// How an encoding is decoded.
enum class Family : std::uint8_t {
  Utf8,
  SingleByte,
  Gb18030,  // also gbk
  Big5,
  EucJp,
  Iso2022Jp,
  ShiftJis,
  EucKr,
  Replacement,
  Utf16Be,
  Utf16Le,
  XUserDefined,
};

struct Encoding {
  std::string_view name;  // canonical, lower case: "utf-8", "shift_jis", ...
  Family family;
  // Single-byte encodings: the code points of the bytes 0x80 to 0xFF, 0 for a
  // byte that maps to nothing. Null for the others.
  const std::uint16_t* high;

  std::unique_ptr<Decoder> newDecoder() const;
};

// All encodings, in the order of the standard's table.
std::span<const Encoding> Encodings();

// The encoding a label names (trimmed of ASCII white space, ASCII case
// ignored), or null for a label the table does not hold.
const Encoding* Lookup(std::string_view label);

struct Detection {
  const Encoding* encoding;  // never null
  std::string_view name;     // canonical name; "utf-8" for the pass-through
  bool certain;
  // The bytes are taken to be UTF-8 already and are not decoded.
  bool passThrough;
  // No rule decided: windows-1252 is the last resort.
  bool fallback = false;
};

// Decides the encoding of a document from its first bytes (at most 1024 are
// looked at) and the charset of a content type (may be empty): byte-order
// mark, content type, XML declaration, meta prescan, UTF-8 guess, and
// windows-1252 when nothing else decides.
Detection DetermineEncoding(std::string_view preview, std::string_view contentType);

// Reads up to 1024 bytes of source ahead, detects the encoding, and returns a
// reader that yields the document as UTF-8 (the preview replayed in front of
// the rest). Fails with the source's error when it fails before 1024 bytes,
// and with dq::io::eof() when it yields nothing at all. The reader keeps a
// reference to source.
dq::Result<std::unique_ptr<dq::io::Reader>> NewReader(dq::io::Reader& source,
                                                      std::string_view contentType);

// Makes doc, a whole document, the UTF-8 that NewReader yields for it: bytes
// taken to be UTF-8 stay where they are (checked, never copied) and others
// are decoded into storage that takes doc's place. Fails with dq::io::eof()
// when doc is empty.
dq::Error DecodeInPlace(std::string& doc, std::string_view contentType);

}  // namespace markup::charset
