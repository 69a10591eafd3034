// The write stage: the only writer of the output archive. It writes the fresh
// "mimetype" entry, then every record in the order it receives them, and
// finally the central directory.
#pragma once

#include <cstdint>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/zip/zip.h"
#include "kepub/convert/progress.h"
#include "kepub/convert/record.h"
#include "kepub/convert/source.h"

namespace kepub {

class OutputWriter {
 public:
  // Everything given must outlive the writer; `progress` may be null.
  OutputWriter(dq::io::Writer& sink, EntrySource& source, const std::vector<dq::zip::FileHeader>& entries,
               BufferPool& pool, ProgressReporter* progress)
      : zw_(sink), source_(source), entries_(entries), pool_(pool), progress_(progress) {}

  // "mimetype", then every record taken from `records` until there is none,
  // each record's buffers back in the pool once written. A failure names the
  // entry.
  dq::Error write(RecordSource& records);

  // The central directory, then the last progress report.
  dq::Error finish();

  // Leaves the entries written so far in the sink, with no central directory.
  void abandon() { (void)zw_.flush(); }

 private:
  dq::Error writeAll(RecordSource& records);
  dq::Error writeOne(const File& f);

  dq::zip::Writer zw_;
  EntrySource& source_;
  const std::vector<dq::zip::FileHeader>& entries_;
  BufferPool& pool_;
  ProgressReporter* progress_;
  std::int64_t written_ = 0;  // entries of the source
};

}  // namespace kepub
