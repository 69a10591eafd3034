// The plan of a conversion: one action for every entry, known before anything
// is written, and the feeder that hands the entries out by their actions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/fs/tree.h"
#include "internal/sync/channel.h"
#include "internal/zip/zip.h"
#include "kepub/convert/file.h"
#include "kepub/convert/record.h"

namespace kepub {

struct Plan {
  std::string packagePath;
  std::vector<FileAction> actions;  // one per entry, by position
};

// Reads the book's container and manifest from `tree` and marks `entries`.
dq::Result<Plan> planEntries(dq::fs::Tree& tree, const std::vector<dq::zip::FileHeader>& entries);

// The action of every entry, given the package path and content documents.
std::vector<FileAction> markEntries(const std::vector<dq::zip::FileHeader>& entries, std::string_view packagePath,
                                    const std::vector<std::string>& contents);

// The feeder: hands a copy order for every entry to copy to `output`, in entry
// order, then sends the position of every document to transform on `queue`.
// Ends with the context's error when a hand-over is abandoned on
// cancellation; closes `queue` on every way out.
dq::Error feedEntries(const dq::Context& ctx, const std::vector<FileAction>& actions,
                      dq::sync::Channel<std::size_t>& queue, dq::sync::Channel<Record>& output);

}  // namespace kepub
