// Record layouts and byte-level helpers shared by the reader and the writer.
// Private to the zip module.
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

namespace dq::zip::detail {

inline constexpr std::uint32_t kLocalSig = 0x04034b50;
inline constexpr std::uint32_t kCentralSig = 0x02014b50;
inline constexpr std::uint32_t kEndSig = 0x06054b50;
inline constexpr std::uint32_t kEnd64Sig = 0x06064b50;
inline constexpr std::uint32_t kLocator64Sig = 0x07064b50;
inline constexpr std::uint32_t kDescriptorSig = 0x08074b50;

inline constexpr std::size_t kLocalLen = 30;
inline constexpr std::size_t kCentralLen = 46;
inline constexpr std::size_t kEndLen = 22;
inline constexpr std::size_t kEnd64Len = 56;
inline constexpr std::size_t kLocator64Len = 20;

inline constexpr std::uint16_t kZip64ExtraID = 0x0001;
inline constexpr std::uint16_t kNtfsExtraID = 0x000a;
inline constexpr std::uint16_t kUnixExtraID = 0x000d;
inline constexpr std::uint16_t kExtTimeExtraID = 0x5455;
inline constexpr std::uint16_t kInfoZipUnixExtraID = 0x5855;

inline constexpr std::uint16_t kFlagDescriptor = 0x0008;
inline constexpr std::uint16_t kFlagUTF8 = 0x0800;

inline constexpr std::uint16_t kVersion20 = 20;
inline constexpr std::uint16_t kVersion45 = 45;  // needed for ZIP64

inline constexpr std::uint32_t kMax16 = 0xffff;
inline constexpr std::uint32_t kMax32 = 0xffffffff;

// Little-endian cursor over a byte view; reads past the end yield zeros and
// set `short_` so callers check once after a run of reads.
class LE {
 public:
  explicit LE(std::string_view b) : b_(b) {}
  std::uint8_t u8() { return static_cast<std::uint8_t>(take(1)); }
  std::uint16_t u16() { return static_cast<std::uint16_t>(take(2)); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(take(4)); }
  std::uint64_t u64() { return take(8); }
  std::string_view bytes(std::size_t n) {
    if (n > b_.size() - pos_) {
      short_ = true;
      pos_ = b_.size();
      return {};
    }
    std::string_view v = b_.substr(pos_, n);
    pos_ += n;
    return v;
  }
  std::size_t left() const { return b_.size() - pos_; }
  bool isShort() const { return short_; }

 private:
  std::uint64_t take(std::size_t n) {
    if (n > b_.size() - pos_) {
      short_ = true;
      pos_ = b_.size();
      return 0;
    }
    std::uint64_t v = 0;
    for (std::size_t i = 0; i < n; ++i) v |= std::uint64_t(static_cast<unsigned char>(b_[pos_ + i])) << (8 * i);
    pos_ += n;
    return v;
  }
  std::string_view b_;
  std::size_t pos_ = 0;
  bool short_ = false;
};

inline void put16(std::string& s, std::uint16_t v) {
  s.push_back(static_cast<char>(v & 0xff));
  s.push_back(static_cast<char>(v >> 8));
}
inline void put32(std::string& s, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}
inline void put64(std::string& s, std::uint64_t v) {
  for (int i = 0; i < 8; ++i) s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

// Little-endian stores into room that is already there, each one step on.
class Put {
 public:
  explicit Put(char* p) : p_(p) {}
  Put& u8(std::uint8_t v) {
    *p_++ = static_cast<char>(v);
    return *this;
  }
  Put& u16(std::uint16_t v) { return store(v, 2); }
  Put& u32(std::uint32_t v) { return store(v, 4); }
  Put& u64(std::uint64_t v) { return store(v, 8); }
  char* at() const { return p_; }

 private:
  Put& store(std::uint64_t v, int n) {
    for (int i = 0; i < n; ++i) p_[i] = static_cast<char>((v >> (8 * i)) & 0xff);
    p_ += n;
    return *this;
  }
  char* p_;
};

// The extra field without its ZIP64 blocks: those describe the sizes and
// offset of the archive the field came from, and a stale one would win over
// the block a writer adds for the new entry. A field that does not parse as
// id/size blocks is returned unchanged.
std::string stripZip64(std::string_view extra);

// Strict UTF-8 (no overlong forms, surrogates or values above U+10FFFF), and
// whether any byte is outside ASCII.
bool validUTF8(std::string_view s);
bool hasNonASCII(std::string_view s);

// Division rounding towards negative infinity.
inline std::int64_t floorDiv(std::int64_t a, std::int64_t b) {
  return a / b - ((a % b != 0) && ((a < 0) != (b < 0)));
}

// MS-DOS date and time fields <-> seconds since 1970 of the same wall clock.
// Fields out of range normalise the way a calendar does (month 13 is January
// of the next year); times outside 1980..2107 are clamped to that range.
std::int64_t dosToWallSeconds(std::uint16_t date, std::uint16_t time);
void wallSecondsToDos(std::int64_t wall, std::uint16_t& date, std::uint16_t& time);

}  // namespace dq::zip::detail

#include "internal/base/error.h"

namespace dq::zip::detail {

// "zip: entry NAME: WHY", caused by ErrFormat: the entry's data is damaged.
Error badEntry(std::string_view name, std::string_view why);

// Inflates the raw deflate stream of entry `name`, which must produce exactly
// out.size() bytes; badEntry otherwise. Bytes after the stream's final block
// are passed over, as other readers do.
Error inflateExact(std::string_view in, std::string& out, std::string_view name);

}  // namespace dq::zip::detail
