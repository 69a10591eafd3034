// Progress reports through a context's callback.
#pragma once

#include <cstdint>
#include <optional>

#include "internal/base/context.h"

namespace kepub {

// Leaves out reports that move the done fraction by less than the context's
// threshold, unless forced.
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
