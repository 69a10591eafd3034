// What a conversion does with each entry of the input, and the record in which
// an output entry reaches the writer.
#pragma once

#include <cstdint>
#include <memory>

#include "internal/base/io.h"
#include "internal/zip/zip.h"

namespace kepub {

enum FileAction : int {
  FileActionCopy = 0,
  FileActionSkip = 1,
  FileActionContent = 2,
  FileActionOPF = 3,
};

// One output entry handed from the feeder or a worker to the writer.
struct File {
  std::int64_t Index = -1;                      // source entry, or -1 for a new entry
  std::shared_ptr<dq::zip::FileHeader> Header;  // only for Index == -1
  dq::io::Buffer* Bytes = nullptr;              // new content; null means copy unchanged
  // Bytes already deflated at level 5 by the worker, with the CRC-32 of Bytes,
  // so that the single writer does not compress; null when not done.
  dq::io::Buffer* Deflated = nullptr;
  std::uint32_t CRC32 = 0;
};

}  // namespace kepub
