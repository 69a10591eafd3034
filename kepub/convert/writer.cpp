/*
 * Writes the output archive: first "mimetype", then each record as it is drawn, then the central
 * directory. writeOne() chooses by the record's Index and Bytes whether it is a new file, an entry
 * copied untouched or a transformed one. Running out of memory comes back as an ordinary error,
 * and finish() belongs after a write() that succeeded.
 */
#include "kepub/convert/writer.h"

#include <new>
#include <optional>

#include "internal/base/quote.h"
#include "kepub/convert/output.h"

namespace kepub {

namespace {

dq::Error writeRecord(dq::zip::Writer& w, const dq::zip::FileHeader& h, const File& f) {
  // The size passed is that of the bytes before deflating, the same bytes the CRC covers.
  if (f.Deflated) return zipReplaceDeflated(w, h, f.Deflated->view(), f.CRC32, f.Bytes->size());
  dq::io::ViewReader r(f.Bytes->view());
  return zipReplace(w, h, r);
}

}  // namespace

dq::Error OutputWriter::write(RecordSource& records) {
  try {
    return writeAll(records);
  } catch (const std::bad_alloc&) {
    return dq::Error("out of memory");
  }
}

dq::Error OutputWriter::writeAll(RecordSource& records) {
  if (dq::Error e = epubWriteMimetype(zw_)) return dq::Error::wrap("write mimetype", e);
  const std::int64_t total = static_cast<std::int64_t>(entries_.size());
  while (std::optional<Record> rec = records.next()) {
    if (dq::Error e = writeOne(rec->file)) return e;
    rec->release(pool_);
    // An added page has Index -1 and is not counted, since the total counts the source's entries.
    if (rec->file.Index >= 0) {
      ++written_;
      if (progress_) progress_->report(false, written_, total);
    }
  }
  return dq::Error();
}

dq::Error OutputWriter::writeOne(const File& f) {
  if (f.Index < 0) {
    dq::Error e = writeRecord(zw_, *f.Header, f);
    return e ? dq::Error::wrap("write new file " + dq::quote(f.Header->Name) + " to output EPUB", e) : e;
  }
  const std::size_t i = static_cast<std::size_t>(f.Index);
  const dq::zip::FileHeader& h = entries_[i];
  if (!f.Bytes) {
    dq::Error e = source_.copy(zw_, i, h);
    return e ? dq::Error::wrap("copy " + dq::quote(h.Name) + " to output EPUB", e) : e;
  }
  dq::Error e = writeRecord(zw_, h, f);
  return e ? dq::Error::wrap("write " + dq::quote(h.Name) + " to output EPUB", e) : e;
}

dq::Error OutputWriter::finish() {
  try {
    if (dq::Error e = zw_.close()) return dq::Error::wrap("finalize output EPUB", e);
  } catch (const std::bad_alloc&) {
    abandon();
    return dq::Error("out of memory");
  }
  // The count serves as its own total, so the last report is complete even when fewer records came
  // than the source has entries.
  if (progress_) progress_->report(true, written_, written_);
  return dq::Error();
}

}  // namespace kepub
