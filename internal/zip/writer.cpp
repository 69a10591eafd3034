#include <algorithm>
#include <utility>

#include "internal/zip/format.h"
#include "internal/zip/zip.h"

namespace dq::zip {

using namespace detail;

namespace {

constexpr std::size_t kBufferSize = 64 * 1024;
constexpr std::size_t kPassOn = 16 * 1024;
constexpr std::size_t kKeepCapacity = 4 << 20;

Error checkLengths(const FileHeader& h, std::size_t extraLen) {
  if (h.Name.size() > kMax16) return Error("zip: name longer than 65535 bytes");
  if (extraLen > kMax16) return Error("zip: extra field longer than 65535 bytes");
  if (h.Comment.size() > kMax16) return Error("zip: comment longer than 65535 bytes");
  return Error();
}

}  // namespace

struct Writer::Impl {
  struct Record {
    FileHeader h;  // as the central directory shows it; Extra without ZIP64
    std::uint64_t offset = 0;
  };

  // The writer handed out by create(): forwards to the entry being written.
  struct EntryWriter final : io::Writer {
    Impl* impl = nullptr;
    Error write(std::string_view data) override { return impl->entryData(data); }
  };

  Impl(io::Writer& s, std::uint64_t limit) : sink(s), limit(limit) {
    buf.reserve(kBufferSize);
    entry.impl = this;
  }

  io::Writer& sink;
  const std::uint64_t limit;  // sizes and offsets from here on need ZIP64
  std::string buf;
  std::uint64_t written = 0;  // bytes emitted so far, buffered ones included
  Error err;                  // once the archive is damaged, every call fails
  bool closed = false;
  std::vector<Record> records;

  enum class Open { None, Stored, Deflated } open = Open::None;
  std::uint32_t crc = 0;
  std::uint64_t usize = 0, csize = 0;
  std::string pending;   // a deflated entry's data, compressed when it ends
  std::string deflated;  // and what it compressed to
  EntryWriter entry;
  // Where each header is put together: one room for every entry, as an
  // archive of many small entries has as many headers.
  std::string headerRoom;

  bool big(std::uint64_t v) const { return v >= limit; }

  Error flush() {
    if (err || buf.empty()) return err;
    err = sink.write(buf);
    buf.clear();
    return err;
  }

  Error emit(std::string_view data) {
    if (err) return err;
    written += data.size();
    // A large piece, an entry's deflated bytes most often, goes to the sink
    // as it is rather than through the buffer.
    if (buf.size() + data.size() > kBufferSize || data.size() >= kPassOn) {
      if (flush()) return err;
      if (data.size() >= kPassOn) return err = sink.write(data);
    }
    buf.append(data);
    return Error();
  }

  // A reader's bytes read straight into the output buffer, to its end.
  Error emitFrom(io::Reader& r) {
    while (true) {
      if (err) return err;
      if (buf.size() == kBufferSize && flush()) return err;
      const std::size_t have = buf.size();
      buf.resize(kBufferSize);
      io::ReadResult got = r.read(std::span<char>(buf.data() + have, kBufferSize - have));
      buf.resize(have + got.n);
      written += got.n;
      if (got.err) return got.err.is(io::eof()) ? err : err = got.err;
    }
  }

  Error usable() const {
    if (closed) return Error("zip: writer is closed");
    return err;
  }

  // The header as it will be written for a new entry, into the record r:
  // the writer owns the flags, versions and time fields; ZIP64 blocks are
  // its own to add.
  Error prepare(FileHeader&& given, Record& r) {
    r.h = std::move(given);
    FileHeader& h = r.h;
    const bool utf8 =
        !h.NonUTF8 && (hasNonASCII(h.Name) || hasNonASCII(h.Comment)) && validUTF8(h.Name) && validUTF8(h.Comment);
    h.Flags = static_cast<std::uint16_t>(kFlagDescriptor | (utf8 ? kFlagUTF8 : 0));
    h.CreatorVersion = static_cast<std::uint16_t>((h.CreatorVersion & 0xff00) | kVersion20);
    h.ReaderVersion = kVersion20;
    if (!h.Extra.empty()) h.Extra = stripZip64(h.Extra);
    if (h.HasModified) {
      wallSecondsToDos(h.ModifiedUnixSeconds + h.ModifiedOffsetSeconds, h.ModifiedDate, h.ModifiedTime);
      char block[9];
      Put(block)
          .u16(kExtTimeExtraID)
          .u16(5)
          .u8(1)  // modification time present
          .u32(static_cast<std::uint32_t>(std::clamp<std::int64_t>(h.ModifiedUnixSeconds, 0, kMax32)));
      h.Extra.append(block, sizeof block);
    }
    h.CRC32 = 0;
    h.CompressedSize64 = h.UncompressedSize64 = 0;
    return checkLengths(h, h.Extra.size());
  }

  Error writeLocal(const FileHeader& h, bool withSizes) {
    // A ZIP64 block goes first: readers walk the field from its start, and a
    // carried-over field that does not parse would hide a block behind it.
    const bool sizes64 = withSizes && (big(h.CompressedSize64) || big(h.UncompressedSize64));
    const std::size_t extraLen = (sizes64 ? 20 : 0) + h.Extra.size();
    if (Error e = checkLengths(h, extraLen)) return e;
    std::string& b = headerRoom;
    b.resize(kLocalLen);
    Put(b.data())
        .u32(kLocalSig)
        .u16(h.ReaderVersion)
        .u16(h.Flags)
        .u16(h.Method)
        .u16(h.ModifiedTime)
        .u16(h.ModifiedDate)
        .u32(withSizes ? h.CRC32 : 0)
        .u32(!withSizes ? 0 : sizes64 ? kMax32 : static_cast<std::uint32_t>(h.CompressedSize64))
        .u32(!withSizes ? 0 : sizes64 ? kMax32 : static_cast<std::uint32_t>(h.UncompressedSize64))
        .u16(static_cast<std::uint16_t>(h.Name.size()))
        .u16(static_cast<std::uint16_t>(extraLen));
    b += h.Name;
    if (sizes64) {
      b.resize(b.size() + 20);
      Put(b.data() + b.size() - 20)
          .u16(kZip64ExtraID)
          .u16(16)
          .u64(h.UncompressedSize64)
          .u64(h.CompressedSize64);
    }
    b += h.Extra;
    return emit(b);
  }

  Error writeDescriptor(std::uint32_t c, std::uint64_t cs, std::uint64_t us) {
    char b[24];
    Put p(b);
    p.u32(kDescriptorSig).u32(c);
    if (big(cs) || big(us)) {
      p.u64(cs).u64(us);
    } else {
      p.u32(static_cast<std::uint32_t>(cs)).u32(static_cast<std::uint32_t>(us));
    }
    return emit(std::string_view(b, static_cast<std::size_t>(p.at() - b)));
  }

  Error entryData(std::string_view data) {
    if (Error e = usable()) return e;
    if (open == Open::None) return Error("zip: write to an entry that is already finished");
    crc = crc32(data, crc);
    usize += data.size();
    if (open == Open::Stored) {
      csize += data.size();
      return emit(data);
    }
    if (pending.size() + data.size() > Reader::kMaxWholeEntry) {
      // The entry cannot be finished any more, so neither can the archive.
      return err = Error("zip: entry too large to compress (limit " + std::to_string(Reader::kMaxWholeEntry) +
                         " bytes)");
    }
    pending.append(data);
    return Error();
  }

  Error finishEntry() {
    if (open == Open::None) return err;
    const Open was = open;
    open = Open::None;
    if (err) return err;
    if (was == Open::Deflated) {
      if (Error e = deflateLevel5(pending, deflated)) return err = e;
      csize = deflated.size();
      if (emit(deflated)) return err;
      // Reuse the buffers from entry to entry, but don't keep a large entry's
      // memory for the rest of the archive.
      if (pending.capacity() > kKeepCapacity) std::string().swap(pending);
      if (deflated.capacity() > kKeepCapacity) std::string().swap(deflated);
      pending.clear();
    }
    Record& r = records.back();
    r.h.CRC32 = crc;
    r.h.CompressedSize64 = csize;
    r.h.UncompressedSize64 = usize;
    return writeDescriptor(crc, csize, usize);
  }

  Error writeCentral() {
    const std::uint64_t cdStart = written;
    for (const Record& r : records) {
      const FileHeader& h = r.h;
      const bool sizes64 = big(h.CompressedSize64) || big(h.UncompressedSize64);
      const bool off64 = big(r.offset);
      // The ZIP64 block first, as in the local header.
      const std::size_t zip64Len = sizes64 || off64 ? 4 + (sizes64 ? 16 : 0) + (off64 ? 8 : 0) : 0;
      const std::size_t extraLen = zip64Len + h.Extra.size();
      if (extraLen > kMax16) return err = Error("zip: extra field longer than 65535 bytes");
      std::string& b = headerRoom;
      b.resize(kCentralLen);
      Put(b.data())
          .u32(kCentralSig)
          .u16(h.CreatorVersion)
          .u16(sizes64 || off64 ? std::max(h.ReaderVersion, kVersion45) : h.ReaderVersion)
          .u16(h.Flags)
          .u16(h.Method)
          .u16(h.ModifiedTime)
          .u16(h.ModifiedDate)
          .u32(h.CRC32)
          .u32(sizes64 ? kMax32 : static_cast<std::uint32_t>(h.CompressedSize64))
          .u32(sizes64 ? kMax32 : static_cast<std::uint32_t>(h.UncompressedSize64))
          .u16(static_cast<std::uint16_t>(h.Name.size()))
          .u16(static_cast<std::uint16_t>(extraLen))
          .u16(static_cast<std::uint16_t>(h.Comment.size()))
          .u16(0)  // disk number start
          .u16(0)  // internal attributes
          .u32(h.ExternalAttrs)
          .u32(off64 ? kMax32 : static_cast<std::uint32_t>(r.offset));
      b += h.Name;
      if (zip64Len != 0) {
        b.resize(b.size() + zip64Len);
        Put p(b.data() + b.size() - zip64Len);
        p.u16(kZip64ExtraID).u16(static_cast<std::uint16_t>(zip64Len - 4));
        if (sizes64) p.u64(h.UncompressedSize64).u64(h.CompressedSize64);
        if (off64) p.u64(r.offset);
      }
      b += h.Extra;
      b += h.Comment;
      if (emit(b)) return err;
    }
    const std::uint64_t cdSize = written - cdStart;
    const std::uint64_t count = records.size();
    const bool end64 = count >= kMax16 || big(cdSize) || big(cdStart);
    std::string b;
    if (end64) {
      const std::uint64_t recPos = written;
      put32(b, kEnd64Sig);
      put64(b, kEnd64Len - 12);  // size of the rest of the record
      put16(b, kVersion45);      // version made by
      put16(b, kVersion45);      // version needed
      put32(b, 0);               // this disk
      put32(b, 0);               // disk with the directory
      put64(b, count);
      put64(b, count);
      put64(b, cdSize);
      put64(b, cdStart);
      put32(b, kLocator64Sig);
      put32(b, 0);  // disk with the ZIP64 end record
      put64(b, recPos);
      put32(b, 1);  // total disks
    }
    put32(b, kEndSig);
    put16(b, 0);
    put16(b, 0);
    const auto count16 = static_cast<std::uint16_t>(end64 ? kMax16 : count);
    put16(b, count16);
    put16(b, count16);
    put32(b, end64 ? kMax32 : static_cast<std::uint32_t>(cdSize));
    put32(b, end64 ? kMax32 : static_cast<std::uint32_t>(cdStart));
    put16(b, 0);  // no archive comment
    if (emit(b)) return err;
    return flush();
  }
};

Writer::Writer(io::Writer& sink) : impl_(std::make_unique<Impl>(sink, kMax32)) {}
Writer::Writer(io::Writer& sink, std::uint64_t zip64Limit)
    : impl_(std::make_unique<Impl>(sink, std::min<std::uint64_t>(zip64Limit, kMax32))) {}
Writer::~Writer() = default;

Result<io::Writer*> Writer::create(FileHeader h) {
  Impl& w = *impl_;
  if (Error e = w.usable()) return e;
  if (h.Method != Store && h.Method != Deflate) return ErrAlgorithm();
  if (Error e = w.finishEntry()) return e;
  const Impl::Open open = h.Method == Store ? Impl::Open::Stored : Impl::Open::Deflated;
  // The record is made in its place; a header that cannot be written leaves
  // none behind.
  Impl::Record& r = w.records.emplace_back();
  Error e = w.prepare(std::move(h), r);
  r.offset = w.written;
  if (!e) e = w.writeLocal(r.h, false);
  if (e) {
    w.records.pop_back();
    return e;
  }
  w.open = open;
  w.crc = 0;
  w.usize = w.csize = 0;
  w.pending.clear();
  return static_cast<io::Writer*>(&w.entry);
}

Error Writer::createCompressed(FileHeader h, std::string_view compressed) {
  Impl& w = *impl_;
  if (Error e = w.usable()) return e;
  if (h.Method == Store && compressed.size() != h.UncompressedSize64)
    return Error("zip: stored entry's data and uncompressed size disagree");
  if (Error e = w.finishEntry()) return e;
  const std::uint32_t crc = h.CRC32;
  const std::uint64_t size = h.UncompressedSize64;
  Impl::Record& r = w.records.emplace_back();
  Error e = w.prepare(std::move(h), r);
  r.offset = w.written;
  if (!e) e = w.writeLocal(r.h, false);
  if (!e) e = w.emit(compressed);
  if (!e) e = w.writeDescriptor(crc, compressed.size(), size);
  if (e) {
    w.records.pop_back();
    return e;
  }
  r.h.CRC32 = crc;
  r.h.CompressedSize64 = compressed.size();
  r.h.UncompressedSize64 = size;
  return Error();
}

Error Writer::copy(const Reader& src, std::size_t index) {
  Impl& w = *impl_;
  if (Error e = w.usable()) return e;
  if (index >= src.entries().size()) return Error("zip: no entry " + std::to_string(index));
  if (Error e = w.finishEntry()) return e;
  auto raw = src.openRawChecked(index);
  if (!raw) return raw.error();
  Impl::Record r;
  r.h = src.entries()[index].header;
  r.h.Extra = stripZip64(r.h.Extra);
  if (Error e = checkLengths(r.h, r.h.Extra.size())) return e;
  r.offset = w.written;
  const bool descriptor = (r.h.Flags & kFlagDescriptor) != 0;
  if (Error e = w.writeLocal(r.h, !descriptor)) return e;
  if (Error e = w.emitFrom(**raw)) return e;
  if (descriptor) {
    if (Error e = w.writeDescriptor(r.h.CRC32, r.h.CompressedSize64, r.h.UncompressedSize64)) return e;
  }
  w.records.push_back(std::move(r));
  return Error();
}

Error Writer::flush() {
  if (impl_->closed) return impl_->err;
  return impl_->flush();
}

Error Writer::close() {
  Impl& w = *impl_;
  if (Error e = w.usable()) return e;
  if (Error e = w.finishEntry()) return e;
  w.closed = true;
  return w.writeCentral();
}

}  // namespace dq::zip
