// The conversion driver's parts, open to the converter's own tests: the
// listing and marking of entries, progress reporting, and the pipeline run
// with transforms and a worker count of the caller's choosing.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/fs/tree.h"
#include "internal/zip/zip.h"
#include "kepub/convert/file.h"
#include "kepub/transform/options.h"
#include "kepub/transform/transform.h"

namespace kepub {

struct Transforms {
  std::function<dq::Error(dq::io::Writer&, dq::io::Reader&)> content;
  std::function<dq::Error(dq::io::Writer&, dq::io::Reader&)> opf;
  std::function<TitlepageResult(dq::fs::Tree&, std::string_view, dq::io::Buffer&)> titlepage;
};

// The transforms with the given options, which must outlive them.
Transforms transformsOf(const Options& o);

// The CPUs this process may run on, counted once.
int cpuCount();

// Convert with `workers` workers (at least one) running `t`.
dq::Error convertWith(const dq::Context& ctx, dq::io::Writer& sink, dq::fs::Tree& tree, const Transforms& t,
                      int workers);

// The entry list of a tree that is not a zip archive: its files in walk order
// (a folder before its contents, names in ascending byte order).
dq::Result<std::vector<dq::zip::FileHeader>> listTree(dq::fs::Tree& tree);

// The action of every entry, given the package path and content documents.
std::vector<FileAction> markEntries(const std::vector<dq::zip::FileHeader>& entries, std::string_view packagePath,
                                    const std::vector<std::string>& contents);

// Reports progress through a context's callback, leaving out reports that
// move the done fraction by less than the context's threshold unless forced.
class ProgressReporter {
 public:
  ProgressReporter(const dq::ProgressFunc& fn, double delta) : fn_(&fn), delta_(delta) {}
  void report(bool forced, std::int64_t n, std::int64_t total);

 private:
  const dq::ProgressFunc* fn_;
  double delta_;
  double last_ = 0;
};

// The context's reporter; none when it carries no callback.
std::optional<ProgressReporter> ctxProgress(const dq::Context& ctx);

}  // namespace kepub
