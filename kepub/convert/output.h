// The four ways an entry reaches the output archive. Each appends exactly one
// entry; errors come back unchanged for the caller to prefix.
#pragma once

#include <cstdint>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/fs/tree.h"
#include "internal/zip/zip.h"

namespace kepub {

// The stored "mimetype" entry that must open every EPUB.
dq::Error epubWriteMimetype(dq::zip::Writer& w);

// The header of an entry with new content: name, comment, times, extra field
// and external attributes of `h`; method deflate; the rest left to the writer.
dq::zip::FileHeader replacementHeader(const dq::zip::FileHeader& h);

// New content under a header taken over from `h`, deflated by the writer.
dq::Error zipReplace(dq::zip::Writer& w, const dq::zip::FileHeader& h, dq::io::Reader& r);

// The same for content already deflated at level 5 elsewhere, with the CRC-32
// and size of the uncompressed bytes: the archive comes out identical.
dq::Error zipReplaceDeflated(dq::zip::Writer& w, const dq::zip::FileHeader& h, std::string_view deflated,
                             std::uint32_t crc, std::uint64_t size);

// Entry `index` of `src` in its raw stored form, its header unchanged.
dq::Error zipCopy(dq::zip::Writer& w, const dq::zip::Reader& src, std::size_t index);

// The file named by h's name in `tree`, under h's method.
dq::Error zipCopyFS(dq::zip::Writer& w, const dq::zip::FileHeader& h, dq::fs::Tree& tree);

}  // namespace kepub
