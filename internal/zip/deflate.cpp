#include <libdeflate.h>

#include <memory>

#include "internal/zip/format.h"
#include "internal/zip/zip.h"

namespace dq::zip {

namespace {

// libdeflate's (de)compressors are not thread-safe; each thread keeps its own
// for its lifetime.
struct CompressorDeleter {
  void operator()(libdeflate_compressor* c) const { libdeflate_free_compressor(c); }
};
struct DecompressorDeleter {
  void operator()(libdeflate_decompressor* d) const { libdeflate_free_decompressor(d); }
};

libdeflate_compressor* compressor() {
  thread_local std::unique_ptr<libdeflate_compressor, CompressorDeleter> c(libdeflate_alloc_compressor(5));
  return c.get();
}

libdeflate_decompressor* decompressor() {
  thread_local std::unique_ptr<libdeflate_decompressor, DecompressorDeleter> d(libdeflate_alloc_decompressor());
  return d.get();
}

Error badData(const char* why) { return Error::withCause(std::string("zip: not a valid zip file: ") + why, ErrFormat()); }

}  // namespace

Error deflateLevel5(std::string_view in, std::string& out) {
  libdeflate_compressor* c = compressor();
  if (c == nullptr) return Error("zip: cannot allocate a deflate compressor");
  out.resize(libdeflate_deflate_compress_bound(c, in.size()));
  std::size_t n = libdeflate_deflate_compress(c, in.data(), in.size(), out.data(), out.size());
  if (n == 0) {
    out.clear();
    return Error("zip: deflate output exceeds its bound");
  }
  out.resize(n);
  return Error();
}

std::uint32_t crc32(std::string_view data, std::uint32_t seed) {
  return libdeflate_crc32(seed, data.data(), data.size());
}

namespace detail {

Error inflateExact(std::string_view in, std::string& out) {
  libdeflate_decompressor* d = decompressor();
  if (d == nullptr) return Error("zip: cannot allocate a deflate decompressor");
  std::size_t gotOut = 0;
  libdeflate_result r =
      libdeflate_deflate_decompress(d, in.data(), in.size(), out.data(), out.size(), &gotOut);
  switch (r) {
    case LIBDEFLATE_SUCCESS:
      break;
    case LIBDEFLATE_SHORT_OUTPUT:
      return badData("entry data is shorter than its declared size");
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return badData("entry data is longer than its declared size");
    default:
      return badData("corrupt deflate data");
  }
  if (gotOut != out.size()) return badData("entry data is shorter than its declared size");
  return Error();
}

}  // namespace detail
}  // namespace dq::zip
