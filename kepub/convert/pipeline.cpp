#include "kepub/convert/pipeline.h"

#include <new>
#include <optional>
#include <vector>

#include "kepub/convert/feeder.h"
#include "kepub/convert/plan.h"
#include "kepub/convert/progress.h"
#include "kepub/convert/record.h"
#include "kepub/convert/writer.h"

namespace kepub {

namespace {

dq::Error convert(const dq::Context& ctx, dq::io::Writer& sink, EntrySource& source, const Transforms& t,
                  dq::sync::WorkerPool& pool, std::uint64_t budget) {
  std::optional<ProgressReporter> progress = ctxProgress(ctx);
  if (progress) progress->report(true, 0, 0);

  // The entries and what happens to each; nothing is written before this is known.
  dq::Result<std::vector<dq::zip::FileHeader>> entries = source.list();
  if (!entries) return dq::Error::wrap("find files", entries.error());
  // The largest documents begin while the package document is read, so
  // that the pool's threads do not wait for the plan (thousands of entries
  // take milliseconds to plan); each goes before what its tasks use.
  dq::Context shared = ctx.withCancel();
  BufferPool buffers;
  const std::vector<std::size_t> picks = EarlyStart::choose(*entries, pool.size(), budget);
  const Plan guess = EarlyStart::planFor(entries->size(), picks);
  const TransformStage early(source, *entries, guess, t, buffers);
  EarlyStart started(shared, pool, early, *entries, buffers, picks);
  dq::Result<Plan> plan = planEntries(source, *entries);
  if (!plan) return plan.error();

  // The feeder has the pool transform the documents while this thread, the
  // only writer, copies the rest.
  const TransformStage stage(source, *entries, *plan, t, buffers);
  Feeder feeder(shared, pool, stage, *entries, *plan, budget, &started);
  OutputWriter writer(sink, source, *entries, buffers, progress ? &*progress : nullptr);
  dq::Error err = writer.write(feeder);
  if (!err) err = feeder.err();
  if (err) {
    shared.cancel();  // the documents not yet started are dropped
    // The sink keeps the entries written so far, with no central directory.
    writer.abandon();
    return err;
  }
  return writer.finish();
}

}  // namespace

dq::Error convertWith(const dq::Context& ctx, dq::io::Writer& sink, EntrySource& source, const Transforms& t,
                      dq::sync::WorkerPool& pool, std::uint64_t budget) {
  // Listing, planning and handing out allocate too: a book too big for the
  // memory left fails alone.
  try {
    return convert(ctx, sink, source, t, pool, budget);
  } catch (const std::bad_alloc&) {
    return dq::Error("out of memory");
  }
}

}  // namespace kepub
