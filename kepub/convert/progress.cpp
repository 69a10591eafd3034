/*
 * Turns counts into a done fraction and calls back only when it has moved far enough from the last
 * one reported.
 */
#include "kepub/convert/progress.h"

namespace kepub {

void ProgressReporter::report(bool forced, std::int64_t n, std::int64_t total) {
  // A threshold outside 0 to 1 turns the filter off.
  if (delta_ < 0 || delta_ > 1) {
    (*fn_)(n, total);
    return;
  }
  double frac;
  if (n == 0 && total == 0) {
    frac = 1;
  } else if (total == 0 || n == 0) {
    frac = 0;
  } else {
    frac = static_cast<double>(n) / static_cast<double>(total);
  }
  // Steps back count too: with a threshold of 0.1, going from 0.5 to 0.4 or 0.6 are both moves.
  double moved = frac > last_ ? frac - last_ : last_ - frac;
  if (forced || moved >= delta_) {
    last_ = frac;
    (*fn_)(n, total);
  }
}

std::optional<ProgressReporter> ctxProgress(const dq::Context& ctx) {
  const dq::ProgressFunc* fn = ctx.progress();
  if (!fn || !*fn) return std::nullopt;
  return ProgressReporter(*fn, ctx.progressDelta());
}

}  // namespace kepub
