// One conversion, with transforms and a worker count of the caller's choosing:
// the stages of source.h, plan.h, workers.h and writer.h connected.
#pragma once

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "kepub/convert/source.h"
#include "kepub/convert/workers.h"

namespace kepub {

// The CPUs this process may run on, counted once.
int cpuCount();

// Convert the book in `source` into a KEPUB written to `sink`, with `workers`
// workers (at least one) running `t`.
dq::Error convertWith(const dq::Context& ctx, dq::io::Writer& sink, EntrySource& source, const Transforms& t,
                      int workers);

}  // namespace kepub
