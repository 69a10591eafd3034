#include <libdeflate.h>

#include <memory>

#include "internal/base/quote.h"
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

}  // namespace

Error deflateLevel5(std::string_view in, std::string& out) {
  libdeflate_compressor* c = compressor();
  if (c == nullptr) return Error("zip: cannot allocate a deflate compressor");
  // The stream goes to room that is not zero-filled first, as a string's
  // would be: the bound is about the input's size, the stream a fraction of
  // it, so filling the bound cost more than the copy of the stream, and the
  // pages of a large one that the stream never reaches are never touched.
  const std::size_t bound = libdeflate_deflate_compress_bound(c, in.size());
  std::unique_ptr<char[]> room = std::make_unique_for_overwrite<char[]>(bound);
  std::size_t n = libdeflate_deflate_compress(c, in.data(), in.size(), room.get(), bound);
  if (n == 0) {
    out.clear();
    return Error("zip: deflate output exceeds its bound");
  }
  out.assign(room.get(), n);
  return Error();
}

std::uint32_t crc32(std::string_view data, std::uint32_t seed) {
  return libdeflate_crc32(seed, data.data(), data.size());
}

namespace detail {

Error badEntry(std::string_view name, std::string_view why) {
  return Error::withCause("zip: entry " + quote(name) + ": " + std::string(why), ErrFormat());
}

Error inflateExact(std::string_view in, std::string& out, std::string_view name) {
  libdeflate_decompressor* d = decompressor();
  if (d == nullptr) return Error("zip: cannot allocate a deflate decompressor");
  std::size_t gotOut = 0;
  libdeflate_result r =
      libdeflate_deflate_decompress(d, in.data(), in.size(), out.data(), out.size(), &gotOut);
  switch (r) {
    case LIBDEFLATE_SUCCESS:
      break;
    case LIBDEFLATE_SHORT_OUTPUT:
      return badEntry(name, "inflates to fewer bytes than the " + std::to_string(out.size()) + " it declares");
    case LIBDEFLATE_INSUFFICIENT_SPACE:
      return badEntry(name, "inflates past the " + std::to_string(out.size()) + " bytes it declares");
    default:
      return badEntry(name, "corrupt deflate data");
  }
  if (gotOut != out.size())
    return badEntry(name, "inflates to fewer bytes than the " + std::to_string(out.size()) + " it declares");
  return Error();
}

}  // namespace detail
}  // namespace dq::zip
