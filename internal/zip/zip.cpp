/*
 * Supplies the shared error values of the zip package and decides whether an entry is a folder.
 * The error functions hand out references to single objects, so the same value can be returned in
 * one place and recognised in another.
 */
#include "internal/zip/zip.h"

namespace dq::zip {

namespace {
Error unfinished() { return Error("zip: not implemented yet"); }
}  // namespace

const Error& ErrAlgorithm() {
  // Built on the first call, which C++ makes thread-safe, so it is usable even while other static
  // objects are still being constructed.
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

bool FileHeader::isDir() const {
  // back() on an empty string is undefined, so this test must come first.
  if (Name.empty()) return false;
  if (Name.back() == '/') return true;
  // The high byte says which system's attributes follow: 0x0314 >> 8 is 3, so the Unix mode is
  // read.
  switch (CreatorVersion >> 8) {
    case 3:
    case 19:
      // The file type sits in the top four bits of the mode: 0x41ED gives 0x4000, a folder, while
      // 0x81A4 gives 0x8000.
      return ((ExternalAttrs >> 16) & 0xF000) == 0x4000;
    case 0:
    case 11:
    case 14:
      return (ExternalAttrs & 0x10) != 0;
  }
  // For other hosts the attributes are not interpreted; only a trailing slash makes a folder.
  return false;
}

std::unique_ptr<Source> memorySource(std::string) { return nullptr; }
Result<std::unique_ptr<Source>> fileSource(const std::string&) { return unfinished(); }

Result<std::unique_ptr<Reader>> Reader::open(std::unique_ptr<Source>) { return unfinished(); }
Result<std::unique_ptr<Reader>> Reader::openFile(const std::string&) { return unfinished(); }
std::int64_t Reader::lookup(std::string_view) const { return -1; }
Result<std::unique_ptr<io::Reader>> Reader::open(std::size_t) const { return unfinished(); }
Result<std::unique_ptr<io::Reader>> Reader::openRaw(std::size_t) const { return unfinished(); }
Result<std::pair<std::uint64_t, std::uint64_t>> Reader::dataRange(std::size_t) const {
  return unfinished();
}

Error deflateLevel5(std::string_view, std::string&) { return unfinished(); }
std::uint32_t crc32(std::string_view, std::uint32_t) { return 0; }

struct Writer::Impl {};
Writer::Writer(io::Writer&) : impl_(std::make_unique<Impl>()) {}
Writer::~Writer() = default;
Result<io::Writer*> Writer::create(const FileHeader&) { return unfinished(); }
Error Writer::createCompressed(const FileHeader&, std::string_view) { return unfinished(); }
Error Writer::copy(const Reader&, std::size_t) { return unfinished(); }
Error Writer::close() { return unfinished(); }

}  // namespace dq::zip
