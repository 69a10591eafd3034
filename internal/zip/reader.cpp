#include <zlib.h>

#include <algorithm>
#include <array>
#include <vector>

#include "internal/base/quote.h"
#include "internal/zip/format.h"
#include "internal/zip/zip.h"

namespace dq::zip {

using namespace detail;

namespace {

Error bad(const std::string& why) { return Error::withCause("zip: not a valid zip file: " + why, ErrFormat()); }

// Sequential reads over a region of the source through a window, so a large
// central directory is never read in one allocation.
class Cursor {
 public:
  Cursor(const Source& src, std::uint64_t pos, std::uint64_t end) : src_(src), pos_(pos), end_(end) {}
  std::uint64_t pos() const { return pos_; }
  std::uint64_t left() const { return end_ - pos_; }
  // A view of the next n bytes (valid until the next call); fails past the end.
  Result<std::string_view> take(std::size_t n) {
    if (n > left()) return bad("central directory record runs past its end");
    if (pos_ < winPos_ || pos_ + n > winPos_ + win_.size()) {
      std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(std::max<std::size_t>(n, 64 * 1024), left()));
      win_.resize(len);
      if (Error e = src_.readAt(win_, pos_)) return e;
      winPos_ = pos_;
    }
    std::string_view v(win_.data() + (pos_ - winPos_), n);
    pos_ += n;
    return v;
  }

 private:
  const Source& src_;
  std::uint64_t pos_, end_;
  std::string win_;
  std::uint64_t winPos_ = 0;
};

struct Stamp {
  bool set = false;
  std::int64_t sec = 0;
  std::int32_t nsec = 0;
};

// The zone a time block's instant is shown in: the offset between the MS-DOS
// wall clock and that instant, to the nearest 15 minutes, when it is one that
// exists somewhere; UTC otherwise.
std::int32_t zoneOffset(std::int64_t dosAsUTC, const Stamp& t) {
  std::int64_t diffSec = dosAsUTC - t.sec;
  if (diffSec < -15 * 3600 || diffSec > 15 * 3600) return 0;
  const std::int64_t ns = diffSec * 1'000'000'000 - t.nsec;
  const std::int64_t q = 15 * 60 * std::int64_t(1'000'000'000);
  std::int64_t r = ns % q;
  std::int64_t rounded = ns - r;
  if (r >= 0 ? 2 * r >= q : -2 * r >= q) rounded += ns >= 0 ? q : -q;
  std::int64_t off = rounded / 1'000'000'000;
  if (off < -12 * 3600 || off > 14 * 3600) return 0;
  return static_cast<std::int32_t>(off);
}

// Fills the ZIP64 sizes and offset and the modification time from the extra
// field. Mirrors what common readers accept: malformed blocks are passed over,
// except a ZIP64 block too short for the fields the record says it holds.
Error parseExtra(FileHeader& h, std::uint64_t& offset, bool needU, bool needC, bool needO) {
  Stamp t;
  LE x(h.Extra);
  while (x.left() >= 4) {
    std::uint16_t id = x.u16();
    std::uint16_t n = x.u16();
    if (x.left() < n) break;
    LE f(x.bytes(n));
    switch (id) {
      case kZip64ExtraID:
        if (needU) {
          needU = false;
          if (f.left() < 8) return bad("ZIP64 extra field too short");
          h.UncompressedSize64 = f.u64();
        }
        if (needC) {
          needC = false;
          if (f.left() < 8) return bad("ZIP64 extra field too short");
          h.CompressedSize64 = f.u64();
        }
        if (needO) {
          needO = false;
          if (f.left() < 8) return bad("ZIP64 extra field too short");
          offset = f.u64();
        }
        break;
      case kNtfsExtraID: {
        if (f.left() < 4) break;
        f.u32();  // reserved
        while (f.left() >= 4) {
          std::uint16_t tag = f.u16();
          std::uint16_t size = f.u16();
          if (f.left() < size) break;
          LE a(f.bytes(size));
          if (tag != 1 || size != 24) continue;
          // 100 ns ticks since 1601-01-01 UTC.
          // The fraction from the remainder: s * 10^7 overflows at the
          // earliest ticks.
          auto ticks = static_cast<std::int64_t>(a.u64());
          std::int64_t s = floorDiv(ticks, 10'000'000);
          std::int64_t frac = ticks % 10'000'000;
          if (frac < 0) frac += 10'000'000;
          t = {true, s - 11'644'473'600, static_cast<std::int32_t>(frac * 100)};
        }
        break;
      }
      case kUnixExtraID:
      case kInfoZipUnixExtraID:
        if (f.left() < 8) break;
        f.u32();  // access time
        t = {true, std::int64_t(f.u32()), 0};
        break;
      case kExtTimeExtraID:
        if (f.left() < 5 || (f.u8() & 1) == 0) break;
        t = {true, std::int64_t(f.u32()), 0};
        break;
      default:
        break;
    }
  }
  // An uncompressed size of exactly 2^32-1 can occur in a plain archive; a
  // compressed size or an offset of that value without its ZIP64 block cannot.
  if (needC || needO) return bad("ZIP64 extra field missing");

  if (t.set) {
    const bool dosZero = h.ModifiedDate == 0 && h.ModifiedTime == 0;
    h.HasModified = true;
    h.ModifiedUnixSeconds = t.sec;
    h.ModifiedNanos = t.nsec;
    h.ModifiedOffsetSeconds = dosZero ? 0 : zoneOffset(dosToWallSeconds(h.ModifiedDate, h.ModifiedTime), t);
  } else if (h.ModifiedDate != 0 || h.ModifiedTime != 0) {
    h.HasModified = true;
    h.ModifiedUnixSeconds = dosToWallSeconds(h.ModifiedDate, h.ModifiedTime);
  }
  // With both MS-DOS fields zero and no time block there is no time at all.
  return Error();
}

class RangeReader : public io::Reader {
 public:
  RangeReader(const Source& src, std::uint64_t pos, std::uint64_t len) : src_(src), pos_(pos), left_(len) {}
  io::ReadResult read(std::span<char> buf) override {
    if (err_) return {0, err_};
    if (left_ == 0) return {0, io::eof()};
    std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left_));
    if (Error e = src_.readAt(buf.first(n), pos_)) {
      err_ = e;
      return {0, e};
    }
    pos_ += n;
    left_ -= n;
    return {n, Error()};
  }

 protected:
  const Source& src_;
  std::uint64_t pos_, left_;
  Error err_;
};

// A stored entry streams; its checksum is compared when the last byte has
// been read.
class StoredReader final : public RangeReader {
 public:
  StoredReader(const Source& src, std::uint64_t pos, std::uint64_t len, std::uint32_t want)
      : RangeReader(src, pos, len), want_(want) {}
  io::ReadResult read(std::span<char> buf) override {
    if (done_) return {0, end_};
    io::ReadResult r = RangeReader::read(buf);
    crc_ = crc32(std::string_view(buf.data(), r.n), crc_);
    if (r.err && !r.err.is(io::eof())) return r;
    if (left_ == 0) {
      done_ = true;
      end_ = crc_ == want_ ? io::eof() : ErrChecksum();
      return {r.n, end_};
    }
    return r;
  }

 private:
  std::uint32_t want_;
  std::uint32_t crc_ = 0;
  bool done_ = false;
  Error end_;
};

// libdeflate inflates whole buffers only, so a deflated entry is inflated in
// one go on the first read and checked before any byte is handed out.
class InflateReader final : public io::Reader {
 public:
  InflateReader(const Source& src, std::uint64_t pos, std::uint64_t clen, std::uint64_t ulen, std::uint32_t want,
                std::string_view name)
      : src_(src), pos_(pos), clen_(clen), ulen_(ulen), want_(want), name_(name) {}
  // With the stored bytes already read: they are region[at, at + clen).
  InflateReader(const Source& src, std::uint64_t pos, std::uint64_t clen, std::uint64_t ulen, std::uint32_t want,
                std::string_view name, std::unique_ptr<char[]> region, std::size_t at)
      : InflateReader(src, pos, clen, ulen, want, name) {
    region_ = std::move(region);
    regionAt_ = at;
    haveRegion_ = true;
  }
  io::ReadResult read(std::span<char> buf) override {
    if (!ready_) {
      ready_ = true;
      err_ = fill();
      if (err_) out_.clear();
    }
    if (err_) return {0, err_};
    if (at_ >= out_.size()) return {0, io::eof()};
    std::size_t n = std::min(buf.size(), out_.size() - at_);
    std::copy_n(out_.data() + at_, n, buf.data());
    at_ += n;
    return {n, Error()};
  }

  // The inflated bytes themselves, when nothing was read before.
  Error readRest(std::string& out) override {
    if (ready_ || !out.empty()) return io::Reader::readRest(out);
    ready_ = true;
    err_ = fill();
    if (err_) {
      std::string().swap(out_);
      return err_;
    }
    out.swap(out_);
    std::string().swap(out_);
    return Error();
  }

 private:
  Error fill() {
    // The stored bytes are read over at once: room that is not cleared first.
    const std::size_t clen = static_cast<std::size_t>(clen_);
    std::unique_ptr<char[]> in;
    if (haveRegion_) {
      in = std::move(region_);
    } else {
      in = std::make_unique_for_overwrite<char[]>(clen);
      if (Error e = src_.readAt(std::span<char>(in.get(), clen), pos_)) return e;
    }
    out_.resize(static_cast<std::size_t>(ulen_));
    if (Error e = inflateExact(std::string_view(in.get() + regionAt_, clen), out_, name_)) return e;
    if (crc32(out_) != want_) return ErrChecksum();
    return Error();
  }

  const Source& src_;
  std::uint64_t pos_, clen_, ulen_;
  std::uint32_t want_;
  std::string_view name_;
  bool ready_ = false;
  Error err_;
  std::string out_;
  std::size_t at_ = 0;
  std::unique_ptr<char[]> region_;
  std::size_t regionAt_ = 0;
  bool haveRegion_ = false;
};

// The stored bytes as they are, with the content they stand for checked on
// the way: a deflated entry is inflated through a small window and dropped,
// so an entry of any size costs the same memory.
class CheckedRawReader final : public RangeReader {
 public:
  CheckedRawReader(const Source& src, std::uint64_t pos, std::uint64_t len, const FileHeader& h)
      : RangeReader(src, pos, len), h_(h) {}
  ~CheckedRawReader() override {
    if (inflating_) inflateEnd(&z_);
  }
  CheckedRawReader(const CheckedRawReader&) = delete;
  CheckedRawReader& operator=(const CheckedRawReader&) = delete;

  Error init() {
    if (h_.Method != Deflate) return Error();
    if (inflateInit2(&z_, -15) != Z_OK) return Error("zip: cannot allocate an inflater");
    inflating_ = true;
    // Small entries are many: a window no larger than the content (and one
    // byte to see it overrun) keeps each copy's cost to its own size.
    window_.resize(static_cast<std::size_t>(std::min<std::uint64_t>(h_.UncompressedSize64 + 1, kWindow)));
    return Error();
  }

  io::ReadResult read(std::span<char> buf) override {
    if (done_) return {0, end_};
    io::ReadResult r = RangeReader::read(buf);
    if (r.err && !r.err.is(io::eof())) return r;
    Error e = h_.Method == Deflate ? inflateSome(std::string_view(buf.data(), r.n)) : Error();
    if (h_.Method != Deflate) {
      crc_ = crc32(std::string_view(buf.data(), r.n), crc_);
      got_ += r.n;
    }
    if (!e && left_ == 0) e = finish();
    if (e || left_ == 0) {
      done_ = true;
      end_ = e ? e : io::eof();
      return {r.n, end_};
    }
    return r;
  }

 private:
  static constexpr std::size_t kWindow = 64 * 1024;

  Error inflateSome(std::string_view in) {
    if (ended_) return Error();  // bytes after the final block are passed over
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    z_.avail_in = static_cast<uInt>(in.size());
    do {
      z_.next_out = reinterpret_cast<Bytef*>(window_.data());
      z_.avail_out = static_cast<uInt>(window_.size());
      const int rc = ::inflate(&z_, Z_NO_FLUSH);
      const std::size_t n = window_.size() - z_.avail_out;
      crc_ = crc32(std::string_view(window_.data(), n), crc_);
      got_ += n;
      if (got_ > h_.UncompressedSize64) return tooLong();
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return Error();
      }
      if (rc == Z_BUF_ERROR) break;  // wants more input
      if (rc != Z_OK) return badEntry(h_.Name, "corrupt deflate data");
    } while (z_.avail_in > 0 || z_.avail_out == 0);
    return Error();
  }

  Error finish() {
    // No data at all stands for no content, as other readers take it.
    const bool empty = h_.Method == Deflate && h_.CompressedSize64 == 0 && h_.UncompressedSize64 == 0;
    if (h_.Method == Deflate && !ended_ && !empty) return badEntry(h_.Name, "corrupt deflate data");
    if (got_ != h_.UncompressedSize64)
      return badEntry(h_.Name, "inflates to fewer bytes than the " + std::to_string(h_.UncompressedSize64) +
                                   " it declares");
    if (crc_ != h_.CRC32) return ErrChecksum();
    return Error();
  }

  Error tooLong() const {
    return badEntry(h_.Name, "inflates past the " + std::to_string(h_.UncompressedSize64) + " bytes it declares");
  }

  const FileHeader& h_;
  z_stream z_{};
  bool inflating_ = false, ended_ = false, done_ = false;
  std::string window_;
  std::uint32_t crc_ = 0;
  std::uint64_t got_ = 0;
  Error end_;
};

Error nameError(std::string_view name, std::string_view why) {
  return Error("zip: entry " + quote(name) + ": " + std::string(why));
}

// The checks of ReadOptions::strictNames on one stored name, in one pass.
Error checkName(std::string_view name) {
  if (!name.empty() && name.front() == '/') return nameError(name, "absolute name");
  if (name.find('\\') != std::string_view::npos) return nameError(name, "backslash in name");
  if (name.find('\0') != std::string_view::npos) return nameError(name, "NUL in name");
  if (!validUTF8(name)) return nameError(name, "name is not UTF-8");
  std::size_t start = 0;
  while (start <= name.size()) {
    std::size_t slash = name.find('/', start);
    if (slash == std::string_view::npos) slash = name.size();
    if (name.substr(start, slash - start) == "..") return nameError(name, "\"..\" in name");
    start = slash + 1;
  }
  return Error();
}

// Sorts v. An archive lists its entries in name order more often than not,
// but for a few at its start: a list of so few ascending runs is merged in
// linear time instead.
template <class T>
void sortRuns(std::vector<T>& v) {
  constexpr std::size_t kMostRuns = 8;
  std::array<std::size_t, kMostRuns + 1> ends{};
  std::size_t runs = 0;
  for (std::size_t i = 1; i <= v.size(); ++i) {
    if (i < v.size() && !(v[i] < v[i - 1])) continue;
    if (runs == kMostRuns) {
      std::sort(v.begin(), v.end());
      return;
    }
    ends[runs++] = i;
  }
  for (std::size_t r = 1; r < runs; ++r) {
    std::inplace_merge(v.begin(), v.begin() + static_cast<std::ptrdiff_t>(ends[r - 1]),
                       v.begin() + static_cast<std::ptrdiff_t>(ends[r]));
  }
}

// Whether a sorts before folder + "/", and whether a lies inside that folder.
bool belowFolder(std::string_view a, std::string_view folder) {
  const int c = a.substr(0, folder.size()).compare(folder);
  if (c != 0) return c < 0;
  // a starts with folder: the byte after it decides.
  return a.size() == folder.size() || static_cast<unsigned char>(a[folder.size()]) < static_cast<unsigned char>('/');
}
bool inFolder(std::string_view a, std::string_view folder) {
  return a.size() > folder.size() && a[folder.size()] == '/' && a.starts_with(folder);
}

// Deflate cannot expand more than about 1032:1, so a declared size beyond
// that is a lie, and allocating for it would only let the lie cost memory.
constexpr std::uint64_t kMaxDeflateRatio = 1032;

}  // namespace

Result<std::unique_ptr<Reader>> Reader::openFile(const std::string& path, const ReadOptions& opts) {
  auto src = fileSource(path);
  if (!src) return src.error();
  return open(std::move(src).value(), opts);
}

Result<std::unique_ptr<Reader>> Reader::open(std::unique_ptr<Source> src, const ReadOptions& opts) {
  if (!src) return Error("zip: no source");
  const std::uint64_t size = src->size();
  if (size < kEndLen) return ErrFormat();

  // The end record sits in the last 22 bytes plus at most a 64 KiB comment.
  const std::uint64_t tailLen = std::min<std::uint64_t>(size, kEndLen + kMax16);
  std::string tail(static_cast<std::size_t>(tailLen), '\0');
  if (Error e = src->readAt(tail, size - tailLen)) return e;
  std::int64_t at = -1;
  for (std::int64_t i = static_cast<std::int64_t>(tailLen - kEndLen); i >= 0; --i) {
    LE b(std::string_view(tail).substr(static_cast<std::size_t>(i)));
    if (b.u32() != kEndSig) continue;
    LE c(std::string_view(tail).substr(static_cast<std::size_t>(i) + 20));
    if (static_cast<std::uint64_t>(i) + kEndLen + c.u16() > tailLen) continue;  // truncated comment
    at = i;
    break;
  }
  if (at < 0) return ErrFormat();
  const std::uint64_t endPos = size - tailLen + static_cast<std::uint64_t>(at);
  LE e(std::string_view(tail).substr(static_cast<std::size_t>(at) + 4));
  e.u16();  // disk number
  e.u16();  // disk with the directory
  e.u16();  // entries on this disk
  std::uint64_t count = e.u16();
  std::uint64_t cdSize = e.u32();
  std::uint64_t cdOffset = e.u32();
  std::uint64_t cdLimit = endPos;
  bool zip64 = false;

  if ((count == kMax16 || cdSize == kMax32 || cdOffset == kMax32) && endPos >= kLocator64Len) {
    std::string loc(kLocator64Len, '\0');
    if (Error err = src->readAt(loc, endPos - kLocator64Len)) return err;
    LE l(loc);
    if (l.u32() == kLocator64Sig) {
      l.u32();  // disk with the ZIP64 end record
      std::uint64_t recPos = l.u64();
      if (recPos > endPos - kLocator64Len || endPos - kLocator64Len - recPos < kEnd64Len) return ErrFormat();
      std::string rec(kEnd64Len, '\0');
      if (Error err = src->readAt(rec, recPos)) return err;
      LE r(rec);
      if (r.u32() != kEnd64Sig) return ErrFormat();
      r.u64();  // record size
      r.u16();  // version made by
      r.u16();  // version needed
      r.u32();  // disk number
      r.u32();  // disk with the directory
      r.u64();  // entries on this disk
      count = r.u64();
      cdSize = r.u64();
      cdOffset = r.u64();
      cdLimit = recPos;
      zip64 = true;
    }
  }
  // The directory lies before the end records, and every record takes at
  // least 46 bytes: a count or size that says otherwise is a lie.
  if (cdOffset > cdLimit || cdSize > cdLimit - cdOffset) return ErrFormat();
  if (count > cdSize / kCentralLen) return ErrFormat();

  std::unique_ptr<Reader> z(new Reader());
  z->src_ = std::move(src);
  z->opts_ = opts;
  Cursor cur(*z->src_, cdOffset, cdOffset + cdSize);
  // Trailing bytes in the directory that are not a record end the list; the
  // count check below decides whether that list is whole.
  while (cur.left() >= kCentralLen) {
    auto fixed = cur.take(kCentralLen);
    if (!fixed) return fixed.error();
    LE b(*fixed);
    if (b.u32() != kCentralSig) break;
    Entry ent;
    FileHeader& h = ent.header;
    h.CreatorVersion = b.u16();
    h.ReaderVersion = b.u16();
    h.Flags = b.u16();
    h.Method = b.u16();
    h.ModifiedTime = b.u16();
    h.ModifiedDate = b.u16();
    h.CRC32 = b.u32();
    const std::uint32_t csize = b.u32();
    const std::uint32_t usize = b.u32();
    const std::size_t nameLen = b.u16();
    const std::size_t extraLen = b.u16();
    const std::size_t commentLen = b.u16();
    b.u16();  // disk number start
    b.u16();  // internal attributes
    h.ExternalAttrs = b.u32();
    const std::uint32_t off = b.u32();
    auto var = cur.take(nameLen + extraLen + commentLen);
    if (!var) return var.error().is(ErrFormat()) ? ErrFormat() : var.error();
    h.Name.assign(var->substr(0, nameLen));
    h.Extra.assign(var->substr(nameLen, extraLen));
    h.Comment.assign(var->substr(nameLen + extraLen));
    h.CompressedSize64 = csize;
    h.UncompressedSize64 = usize;
    ent.localHeaderOffset = off;

    if (!hasNonASCII(h.Name) && !hasNonASCII(h.Comment))
      h.NonUTF8 = false;
    else if (!validUTF8(h.Name) || !validUTF8(h.Comment))
      h.NonUTF8 = true;
    else
      h.NonUTF8 = (h.Flags & kFlagUTF8) == 0;

    if (Error err = parseExtra(h, ent.localHeaderOffset, usize == kMax32, csize == kMax32, off == kMax32))
      return err;
    if (opts.strictNames) {
      if (Error err = checkName(h.Name)) return err;
    }
    z->entries_.push_back(std::move(ent));
  }
  // Writers of large plain archives let the 16-bit count wrap around.
  const std::uint64_t got = z->entries_.size();
  if (zip64 ? got != count : (got & 0xffff) != count) return ErrFormat();

  // Each entry's local header and data must lie before the directory and
  // before the next entry: overlapping entries are how zip bombs multiply a
  // few bytes into many.
  std::vector<std::pair<std::uint64_t, std::size_t>> byOffset;
  byOffset.reserve(z->entries_.size());
  for (std::size_t i = 0; i < z->entries_.size(); ++i) byOffset.emplace_back(z->entries_[i].localHeaderOffset, i);
  std::sort(byOffset.begin(), byOffset.end());
  z->limits_.resize(z->entries_.size());
  for (std::size_t k = 0; k < byOffset.size(); ++k) {
    const auto [offset, i] = byOffset[k];
    const std::uint64_t next = k + 1 < byOffset.size() ? byOffset[k + 1].first : cdOffset;
    const std::uint64_t csize = z->entries_[i].header.CompressedSize64;
    if (offset >= next || next - offset < kLocalLen || csize > next - offset - kLocalLen) return ErrFormat();
    z->limits_[i] = next;
  }

  // Most stored names are valid as they stand, and the index views them
  // there; only the others are kept apart, cleaned.
  z->index_.reserve(z->entries_.size());
  for (std::size_t i = 0; i < z->entries_.size(); ++i) {
    const std::string& stored = z->entries_[i].header.Name;
    if (stored.empty()) continue;
    if (isValidName(stored)) {
      z->index_.emplace_back(stored, i);
      continue;
    }
    std::string v = validName(stored);
    if (!v.empty()) z->index_.emplace_back(z->cleaned_.emplace_back(std::move(v)), i);
  }
  // Sorted by name, then position; of equal names only the last entry stays.
  sortRuns(z->index_);
  if (opts.strictNames) {
    // One name for two entries, or a file that other entries take for a
    // folder: either unpacks into one file losing the other.
    for (std::size_t k = 0; k < z->index_.size(); ++k) {
      const auto [name, i] = z->index_[k];
      const FileHeader& h = z->entries_[i].header;
      if (k + 1 < z->index_.size() && z->index_[k + 1].first == name) {
        const std::string& other = z->entries_[z->index_[k + 1].second].header.Name;
        return nameError(other, other == h.Name ? "name given twice" : "same name as entry " + quote(h.Name));
      }
      if (h.isDir()) continue;
      // The first name from name + "/" on, without making that string: most
      // often the next name already.
      auto in = z->index_.begin() + static_cast<std::ptrdiff_t>(k) + 1;
      if (in != z->index_.end() && belowFolder(in->first, name)) {
        in = std::lower_bound(in + 1, z->index_.end(), name,
                              [](const std::pair<std::string_view, std::size_t>& p, std::string_view folder) {
                                return belowFolder(p.first, folder);
                              });
      }
      if (in != z->index_.end() && inFolder(in->first, name))
        return nameError(z->entries_[in->second].header.Name, "inside entry " + quote(h.Name) + ", which is a file");
    }
  }
  std::size_t w = 0;
  for (std::size_t k = 0; k < z->index_.size(); ++k) {
    if (k + 1 < z->index_.size() && z->index_[k + 1].first == z->index_[k].first) continue;
    if (w != k) z->index_[w] = z->index_[k];
    ++w;
  }
  z->index_.resize(w);
  return z;
}

std::int64_t Reader::lookup(std::string_view name) const {
  auto it = std::lower_bound(index_.begin(), index_.end(), name,
                             [](const std::pair<std::string_view, std::size_t>& p, std::string_view n) { return p.first < n; });
  if (it == index_.end() || it->first != name) return -1;
  return static_cast<std::int64_t>(it->second);
}

Result<std::pair<std::uint64_t, std::uint64_t>> Reader::dataRange(std::size_t index) const {
  if (index >= entries_.size()) return Error("zip: no entry " + std::to_string(index));
  std::array<char, kLocalLen> lh;
  if (Error err = src_->readAt(lh, entries_[index].localHeaderOffset)) return err;
  return localRange(index, std::string_view(lh.data(), lh.size()));
}

Result<std::pair<std::uint64_t, std::uint64_t>> Reader::localRange(std::size_t index, std::string_view lh) const {
  const Entry& e = entries_[index];
  LE b(lh);
  if (b.u32() != kLocalSig) return bad("local header signature missing");
  LE lens(std::string_view(lh).substr(26));
  const std::uint64_t start = e.localHeaderOffset + kLocalLen + lens.u16() + lens.u16();
  const std::uint64_t limit = limits_[index];
  const std::uint64_t len = e.header.CompressedSize64;
  if (start > limit || len > limit - start) return bad("entry data overlaps what follows it");
  return std::make_pair(start, len);
}

Result<std::unique_ptr<io::Reader>> Reader::openRaw(std::size_t index) const {
  auto r = dataRange(index);
  if (!r) return r.error();
  return std::unique_ptr<io::Reader>(std::make_unique<RangeReader>(*src_, r->first, r->second));
}

Error Reader::decodable(std::size_t index) const {
  if (index >= entries_.size()) return Error("zip: no entry " + std::to_string(index));
  const FileHeader& h = entries_[index].header;
  if (h.Method != Store && h.Method != Deflate) return ErrAlgorithm();
  if (h.Method == Store && h.CompressedSize64 != h.UncompressedSize64) return bad("stored entry's sizes disagree");
  return Error();
}

Result<std::unique_ptr<io::Reader>> Reader::open(std::size_t index) const {
  if (Error e = decodable(index)) return e;
  const FileHeader& h = entries_[index].header;
  std::uint64_t limit = opts_.maxEntrySize;
  if (h.Method == Deflate) limit = std::min(limit, kMaxWholeEntry);
  if (h.UncompressedSize64 > limit)
    return Error("zip: entry " + quote(h.Name) + ": " + std::to_string(h.UncompressedSize64) +
                 " bytes is over the limit of " + std::to_string(limit));
  if (h.Method == Deflate && h.UncompressedSize64 / kMaxDeflateRatio > h.CompressedSize64)
    return badEntry(h.Name, "declared size is out of reach of its compressed size");
  // A small entry is read whole, local header and all, in one go: the many
  // short chapters of a book then cost one read each, not two.
  const std::uint64_t offset = entries_[index].localHeaderOffset;
  if (h.Method == Deflate && limits_[index] - offset <= kOneReadEntry) {
    const std::size_t len = static_cast<std::size_t>(limits_[index] - offset);
    std::unique_ptr<char[]> region = std::make_unique_for_overwrite<char[]>(len);
    // A failed read goes the usual way below, to fail there as it always has.
    if (!src_->readAt(std::span<char>(region.get(), len), offset)) {
      auto r = localRange(index, std::string_view(region.get(), len));
      if (!r) return r.error();
      const std::size_t at = static_cast<std::size_t>(r->first - offset);
      return std::unique_ptr<io::Reader>(std::make_unique<InflateReader>(
          *src_, r->first, r->second, h.UncompressedSize64, h.CRC32, h.Name, std::move(region), at));
    }
  }
  auto r = dataRange(index);
  if (!r) return r.error();
  if (h.Method == Store)
    return std::unique_ptr<io::Reader>(std::make_unique<StoredReader>(*src_, r->first, r->second, h.CRC32));
  return std::unique_ptr<io::Reader>(
      std::make_unique<InflateReader>(*src_, r->first, r->second, h.UncompressedSize64, h.CRC32, h.Name));
}

Result<std::unique_ptr<io::Reader>> Reader::openRawChecked(std::size_t index) const {
  if (Error e = decodable(index)) return e;
  auto r = dataRange(index);
  if (!r) return r.error();
  auto rd = std::make_unique<CheckedRawReader>(*src_, r->first, r->second, entries_[index].header);
  if (Error e = rd->init()) return e;
  return std::unique_ptr<io::Reader>(std::move(rd));
}

}  // namespace dq::zip
