// The plan of a conversion: one action for every entry, known before anything
// is written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/fs/tree.h"
#include "internal/zip/zip.h"
#include "kepub/convert/file.h"
#include "kepub/transform/transform.h"

namespace kepub {

struct Plan {
  std::string packagePath;
  std::vector<FileAction> actions;  // one per entry, by position
  // Read from the package document here, so the worker that rewrites it need
  // not read it once more for the title-page check.
  TitlepageLead titlepageLead;
};

// Reads the book's container and manifest from `tree` and marks `entries`.
dq::Result<Plan> planEntries(dq::fs::Tree& tree, const std::vector<dq::zip::FileHeader>& entries);

// The action of every entry, given the package path and content documents.
std::vector<FileAction> markEntries(const std::vector<dq::zip::FileHeader>& entries, std::string_view packagePath,
                                    const std::vector<std::string>& contents);

}  // namespace kepub
