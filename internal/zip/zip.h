// Our zip reader and writer (PKWARE APPNOTE), on libdeflate.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <span>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"

namespace dq::zip {

// "zip: unsupported compression algorithm", "zip: checksum error",
// "zip: not a valid zip file"; compare with Error::is.
const Error& ErrAlgorithm();
const Error& ErrChecksum();
const Error& ErrFormat();

inline constexpr std::uint16_t Store = 0;
inline constexpr std::uint16_t Deflate = 8;

// An entry's header, as read from a central directory or as given to create an
// entry.
struct FileHeader {
  std::string Name;  // as stored
  std::string Comment;
  bool NonUTF8 = false;
  std::uint16_t CreatorVersion = 0;  // version made by: host << 8 | version
  std::uint16_t ReaderVersion = 0;   // version needed to extract
  std::uint16_t Flags = 0;
  std::uint16_t Method = 0;
  // Precise modification time; absent when !HasModified.
  bool HasModified = false;
  std::int64_t ModifiedUnixSeconds = 0;
  std::int32_t ModifiedNanos = 0;
  std::int32_t ModifiedOffsetSeconds = 0;  // the time zone the time is expressed in
  std::uint16_t ModifiedTime = 0;          // MS-DOS fields
  std::uint16_t ModifiedDate = 0;
  std::uint32_t CRC32 = 0;
  std::uint64_t CompressedSize64 = 0;
  std::uint64_t UncompressedSize64 = 0;
  std::string Extra;
  std::uint32_t ExternalAttrs = 0;

  // Folder by name or by external attributes (Unix/macOS file type, MS-DOS bit).
  bool isDir() const;

  // Sets the precise modification time (seconds since 1970 UTC, nanoseconds,
  // and the offset of the time zone it is expressed in) and the MS-DOS fields
  // as its wall-clock time in that zone.
  void setModified(std::int64_t unixSeconds, std::int32_t nanos = 0, std::int32_t offsetSeconds = 0);
};

// A stored name made valid for lookup: backslashes to slashes, cleaned
// lexically, a leading "/" and leading ".." elements removed ("" when nothing
// is left).
std::string validName(std::string_view name);
// Whether validName(name) is name itself, as it is for most stored names:
// then it needs no copy.
bool isValidName(std::string_view name);

// Where a reader reads the archive from: positional reads, safe from many
// threads at once.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::uint64_t size() const = 0;
  // Reads exactly buf.size() bytes at offset, or fails.
  virtual Error readAt(std::span<char> buf, std::uint64_t offset) const = 0;
};

std::unique_ptr<Source> memorySource(std::string bytes);
Result<std::unique_ptr<Source>> fileSource(const std::string& path);

// Entries read whole are refused beyond this many uncompressed bytes.
inline constexpr std::uint64_t kMaxWholeEntry = 512ull << 20;

// How strictly a Reader takes an archive.
struct ReadOptions {
  // Refuse, naming the entry, an archive holding a name that could unpack
  // outside its folder or that no file system stores alike: absolute, with
  // ".." as an element, a backslash or a NUL, or not UTF-8; two entries of one
  // name made valid; or an entry inside another entry that is a file.
  bool strictNames = false;
  // open() refuses an entry that declares more uncompressed bytes than this,
  // before reading any of it; deflated entries, inflated whole, are also held
  // to kMaxWholeEntry.
  std::uint64_t maxEntrySize = std::numeric_limits<std::uint64_t>::max();
};

class Reader {
 public:
  struct Entry {
    FileHeader header;
    std::uint64_t localHeaderOffset = 0;
  };

  // Reads the central directory (ZIP64 included). ErrFormat for anything that
  // is not a zip archive.
  static Result<std::unique_ptr<Reader>> open(std::unique_ptr<Source> src, const ReadOptions& opts = {});
  static Result<std::unique_ptr<Reader>> openFile(const std::string& path, const ReadOptions& opts = {});

  // Every entry, in central-directory order, names as stored.
  const std::vector<Entry>& entries() const { return entries_; }

  // The entry whose name made valid for lookup (backslashes to slashes, cleaned
  // lexically, leading "/" and ".." removed) is `name`; the last such entry
  // wins. -1 when none.
  std::int64_t lookup(std::string_view name) const;

  // The decompressed content; the CRC-32 is checked at the end (ErrChecksum).
  // ErrAlgorithm for a method other than store and deflate. Deflated entries
  // are inflated whole on the first read, into exactly the size they declare
  // (at most the options' maxEntrySize); stored ones stream. The returned
  // readers must not outlive this Reader.
  Result<std::unique_ptr<io::Reader>> open(std::size_t index) const;
  // The stored (still compressed) bytes.
  Result<std::unique_ptr<io::Reader>> openRaw(std::size_t index) const;
  // The stored bytes as openRaw gives them, checked on their way: a deflated
  // entry is inflated in a small window and dropped, and the last read fails
  // unless the content has the declared size and CRC-32 (ErrChecksum; corrupt
  // data is ErrFormat). ErrAlgorithm for a method that cannot be checked.
  Result<std::unique_ptr<io::Reader>> openRawChecked(std::size_t index) const;
  // The stored bytes' offset and length within the archive.
  Result<std::pair<std::uint64_t, std::uint64_t>> dataRange(std::size_t index) const;

  const Source& source() const { return *src_; }

  static constexpr std::uint64_t kMaxWholeEntry = zip::kMaxWholeEntry;

 private:
  // The entry exists, with a method we decode and sizes that agree with it.
  Error decodable(std::size_t index) const;
  // The stored bytes' range, from the entry's local header `lh`.
  Result<std::pair<std::uint64_t, std::uint64_t>> localRange(std::size_t index, std::string_view lh) const;
  // Entries whose region in the archive is no larger are read in one go.
  static constexpr std::uint64_t kOneReadEntry = 64 * 1024;

  std::unique_ptr<Source> src_;
  ReadOptions opts_;
  std::vector<Entry> entries_;
  // The valid names, sorted: views of the stored names where those are
  // valid already, else of cleaned_.
  std::vector<std::pair<std::string_view, std::size_t>> index_;
  std::deque<std::string> cleaned_;
  std::vector<std::uint64_t> limits_;  // where each entry's stored bytes must end
};

// Deflate at level 5 with a per-thread compressor; `out` is replaced by the raw
// deflate stream.
Error deflateLevel5(std::string_view in, std::string& out);
// Deflate at level 5 as one piece of a longer stream: unless `last`, the
// stream ends in an empty stored block instead of a final block, on a byte
// boundary, so that pieces made apart (on several threads, say) and joined in
// order are one deflate stream. Each piece starts with no history, so the
// joined stream is a little larger than one made whole.
Error deflatePiece(std::string_view in, bool last, std::string& out);
std::uint32_t crc32(std::string_view data, std::uint32_t seed = 0);

namespace detail {
// Makes a whole raw deflate stream of ours end as a piece that more may
// follow; fails, leaving it as it was, when it is not sound to its end.
Error openDeflateEnd(std::string& stream);
}  // namespace detail

// Writes an archive strictly in sequence to a sink that need not seek.
class Writer {
 public:
  explicit Writer(io::Writer& sink);
  // As above, but sizes and offsets from `zip64Limit` on count as not fitting
  // 32 bits, so the ZIP64 paths can be exercised without writing 4 GiB.
  Writer(io::Writer& sink, std::uint64_t zip64Limit);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Starts an entry; the writer fills the flags (bit 3, bit 11 rule), versions,
  // CRC and sizes, and appends the extended timestamp when HasModified.
  // Method Deflate compresses at level 5, Store stores. The returned writer is
  // valid until the next call on this Writer.
  Result<io::Writer*> create(FileHeader h);

  // An entry whose data is already compressed with h.Method, with its CRC and
  // uncompressed size given in h; the header is otherwise filled as create().
  Error createCompressed(FileHeader h, std::string_view compressed);

  // Copies an entry of another archive in its raw form, its central-directory
  // header unchanged, checking its content on the way (openRawChecked): an
  // entry that fails the check leaves this archive unfinished.
  Error copy(const Reader& r, std::size_t index);

  // Writes the central directory and the end records. The sink is not closed.
  Error close();

  // Pushes the bytes buffered so far to the sink, e.g. to leave a failed
  // archive's finished entries there. close() does this itself.
  Error flush();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace dq::zip
