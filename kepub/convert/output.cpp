/*
 * Writes single entries through a zip writer. New content, whether plain or already deflated, goes
 * out under a header built by replacementHeader, a folder's file does too but keeps its own
 * method, and an archive's entry is copied by the writer itself. Each function returns the first
 * error it meets.
 */
#include "kepub/convert/output.h"

#include <utility>

namespace kepub {

dq::Error epubWriteMimetype(dq::zip::Writer& w) {
  dq::zip::FileHeader h;
  h.Name = "mimetype";
  h.Method = dq::zip::Store;
  dq::Result<dq::io::Writer*> e = w.create(h);
  if (!e) return e.error();
  return (*e)->write("application/epub+zip");
}

// Sizes and CRC-32 are not taken over, since those of `h` describe the old content.
dq::zip::FileHeader replacementHeader(const dq::zip::FileHeader& h) {
  dq::zip::FileHeader n;
  n.Name = h.Name;
  n.Comment = h.Comment;
  n.HasModified = h.HasModified;
  n.ModifiedUnixSeconds = h.ModifiedUnixSeconds;
  n.ModifiedNanos = h.ModifiedNanos;
  n.ModifiedOffsetSeconds = h.ModifiedOffsetSeconds;
  n.ModifiedTime = h.ModifiedTime;
  n.ModifiedDate = h.ModifiedDate;
  n.Extra = h.Extra;
  n.ExternalAttrs = h.ExternalAttrs;
  n.Method = dq::zip::Deflate;
  return n;
}

dq::Error zipReplace(dq::zip::Writer& w, const dq::zip::FileHeader& h, dq::io::Reader& r) {
  dq::Result<dq::io::Writer*> e = w.create(replacementHeader(h));
  if (!e) return e.error();
  return dq::io::copy(**e, r).err;
}

dq::Error zipReplaceDeflated(dq::zip::Writer& w, const dq::zip::FileHeader& h, std::string_view deflated,
                             std::uint32_t crc, std::uint64_t size) {
  dq::zip::FileHeader n = replacementHeader(h);
  // The writer gets finished deflate data here, so checksum and both sizes must be filled in
  // beforehand; `crc` and `size` describe the bytes before compression, and the method stays
  // deflate to match.
  n.CRC32 = crc;
  n.UncompressedSize64 = size;
  n.CompressedSize64 = deflated.size();
  return w.createCompressed(std::move(n), deflated);
}

dq::Error zipCopy(dq::zip::Writer& w, const dq::zip::Reader& src, std::size_t index) { return w.copy(src, index); }

dq::Error zipCopyFS(dq::zip::Writer& w, const dq::zip::FileHeader& h, dq::fs::Tree& tree) {
  // Opened before the entry is created, so a file that cannot be opened leaves no empty entry
  // behind.
  dq::Result<std::unique_ptr<dq::io::Reader>> f = tree.open(h.Name);
  if (!f) return f.error();
  dq::zip::FileHeader n = replacementHeader(h);
  n.Method = h.Method;
  dq::Result<dq::io::Writer*> e = w.create(std::move(n));
  if (!e) return e.error();  // the file closes with its reader
  return dq::io::copy(**e, **f).err;
}

}  // namespace kepub
