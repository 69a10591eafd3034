// One conversion, with transforms, a worker pool and a budget of the caller's
// choosing: the stages of source.h, plan.h, feeder.h and writer.h connected.
#pragma once

#include <cstdint>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/base/io.h"
#include "internal/sync/pool.h"
#include "kepub/convert/source.h"
#include "kepub/convert/workers.h"

namespace kepub {

// Convert the book in `source` into a KEPUB written to `sink`. The calling
// thread writes; `pool` runs `t` on the documents, as many of them at once as
// `budget` holds (see feeder.h).
dq::Error convertWith(const dq::Context& ctx, dq::io::Writer& sink, EntrySource& source, const Transforms& t,
                      dq::sync::WorkerPool& pool, std::uint64_t budget);

}  // namespace kepub
