/*
 * Supplies the module's shared error values, the entry-name rules, and the conversions for
 * timestamps and extra fields. Names take a quick check first and are rebuilt only when it fails.
 * DOS times are converted through a count of days since 1970, with one helper for each direction.
 * Apart from the error objects and two clamp bounds, each built once on first use, no state is
 * shared, so calls can come in any order.
 */
#include <algorithm>
#include <vector>

#include "internal/zip/format.h"

#include "internal/base/utf8.h"
#include "internal/zip/zip.h"

namespace dq::zip {

const Error& ErrAlgorithm() {
  static const Error e("zip: unsupported compression algorithm");
  return e;
}
const Error& ErrChecksum() {
  static const Error e("zip: checksum error");
  return e;
}
const Error& ErrFormat() {
  static const Error e("zip: not a valid zip file");
  return e;
}

// A trailing slash settles it; otherwise the high byte of CreatorVersion decides how ExternalAttrs
// is read. Unknown systems count as files.
bool FileHeader::isDir() const {
  if (Name.empty()) return false;
  if (Name.back() == '/') return true;
  switch (CreatorVersion >> 8) {
    case 3:   // Unix
    case 19:  // Mac OS X
      // The Unix mode sits in the upper 16 bits; 0xF000 masks its file type and 0x4000 is a
      // directory.
      return ((ExternalAttrs >> 16) & 0xF000) == 0x4000;
    case 0:   // MS-DOS
    case 11:  // NTFS
    case 14:  // VFAT
      return (ExternalAttrs & 0x10) != 0;
    default:
      return false;
  }
}

void FileHeader::setModified(std::int64_t unixSeconds, std::int32_t nanos, std::int32_t offsetSeconds) {
  HasModified = true;
  ModifiedUnixSeconds = unixSeconds;
  ModifiedNanos = nanos;
  ModifiedOffsetSeconds = offsetSeconds;
  // The DOS fields hold local wall time, so the offset is added first. Only they are clamped;
  // ModifiedUnixSeconds keeps the full value.
  detail::wallSecondsToDos(unixSeconds + offsetSeconds, ModifiedDate, ModifiedTime);
}

namespace {

// Most stored names are clean already: no backslash, no empty, "." or ".."
// element, no leading or trailing slash.
bool alreadyValid(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  std::size_t start = 0;
  // Runs one step past the end so that the last element, which no slash closes, is checked too.
  for (std::size_t i = 0; i <= name.size(); ++i) {
    if (i < name.size() && name[i] == '\\') return false;
    if (i == name.size() || name[i] == '/') {
      std::string_view elem = name.substr(start, i - start);
      if (elem.empty() || elem == "." || elem == "..") return false;
      start = i + 1;
    }
  }
  return true;
}

}  // namespace

// The empty name is valid here although alreadyValid refuses it; validName also maps it to itself.
bool isValidName(std::string_view name) { return name.empty() || alreadyValid(name); }

std::string validName(std::string_view name) {
  if (alreadyValid(name)) return std::string(name);
  std::string in(name);
  std::replace(in.begin(), in.end(), '\\', '/');
  // Lexical clean: split into elements, drop "" and ".", let ".." eat the
  // element before it. A leading ".." has nothing to eat and is dropped too,
  // as is the root, so the result is always relative.
  std::vector<std::string_view> parts;
  // The parts are views into `in`, which must stay unchanged until they are joined. "/a\b/../c"
  // becomes "a/c".
  std::string_view rest(in);
  while (!rest.empty()) {
    std::size_t slash = rest.find('/');
    std::string_view elem = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(elem);
  }
  std::string out;
  for (std::string_view p : parts) {
    if (!out.empty()) out.push_back('/');
    out.append(p);
  }
  return out;
}

namespace detail {

namespace {

// Days since 1970-01-01 of a proleptic Gregorian date (any month/day values
// normalise through the arithmetic).
std::int64_t daysFromCivil(std::int64_t y, std::int64_t m, std::int64_t d) {
  // Month 0 gives q = -1, hence December of the year before; month 14 gives q = 1, hence February
  // of the next.
  const std::int64_t q = floorDiv(m - 1, 12);
  y += q;
  m = m - 1 - 12 * q + 1;
  // Years are counted from March, which puts the leap day at the very end of a year.
  y -= m <= 2;
  const std::int64_t era = floorDiv(y, 400);
  const std::int64_t yoe = y - era * 400;
  const std::int64_t doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5;
  const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  // The day is added last, unchecked, so day 0 is the last day of the month before: an all-zero
  // DOS date comes out as 1979-11-30.
  return era * 146097 + doe - 719468 + (d - 1);
}

void civilFromDays(std::int64_t z, std::int64_t& y, unsigned& m, unsigned& d) {
  z += 719468;
  // Division truncates towards zero, so negative values are shifted first to round down.
  const std::int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const std::int64_t doe = z - era * 146097;
  const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = yoe + era * 400;
  const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  // Months count from March as 0: doy 31 gives mp 1 and d 1, which is 1 April.
  const std::int64_t mp = (5 * doy + 2) / 153;
  d = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  m = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  y += m <= 2;
}

}  // namespace

std::int64_t dosToWallSeconds(std::uint16_t date, std::uint16_t time) {
  std::int64_t days = daysFromCivil(1980 + (date >> 9), (date >> 5) & 0xf, date & 0x1f);
  return days * 86400 + std::int64_t(time >> 11) * 3600 + std::int64_t((time >> 5) & 0x3f) * 60 +
         std::int64_t(time & 0x1f) * 2;
}

void wallSecondsToDos(std::int64_t wall, std::uint16_t& date, std::uint16_t& time) {
  static const std::int64_t lo = daysFromCivil(1980, 1, 1) * 86400;
  // The year field has 7 bits, so 1980 + 127 = 2107 is the last year that fits.
  static const std::int64_t hi = daysFromCivil(2107, 12, 31) * 86400 + 86399;
  wall = std::clamp(wall, lo, hi);
  std::int64_t days = wall / 86400;  // wall >= lo > 0
  std::int64_t secs = wall % 86400;
  std::int64_t y;
  unsigned m, d;
  civilFromDays(days, y, m, d);
  date = static_cast<std::uint16_t>(((y - 1980) << 9) | (m << 5) | d);
  // Seconds are stored halved, so an odd one is lost: 59 is stored as 29 and reads back as 58.
  time = static_cast<std::uint16_t>(((secs / 3600) << 11) | (((secs / 60) % 60) << 5) | ((secs % 60) / 2));
}

std::string stripZip64(std::string_view extra) {
  std::string out;
  LE b(extra);
  while (b.left() >= 4) {
    std::size_t start = extra.size() - b.left();
    std::uint16_t id = b.u16();
    std::uint16_t n = b.u16();
    // Returns the whole input, dropping what was filtered so far, so a damaged field is never half
    // stripped.
    if (b.left() < n) return std::string(extra);
    b.bytes(n);
    if (id != kZip64ExtraID) out.append(extra.substr(start, 4 + std::size_t(n)));
  }
  if (b.left() != 0) return std::string(extra);
  return out;
}

bool validUTF8(std::string_view s) { return dq::utf8::valid(s); }

bool hasNonASCII(std::string_view s) {
  // Where char is signed, bytes from 0x80 up are negative and would fail the comparison without
  // the cast.
  return std::any_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

}  // namespace detail
}  // namespace dq::zip

