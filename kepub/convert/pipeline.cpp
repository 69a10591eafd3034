#include "kepub/convert/pipeline.h"

#include <sched.h>

#include <algorithm>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/sync/channel.h"
#include "internal/sync/group.h"
#include "kepub/convert/plan.h"
#include "kepub/convert/progress.h"
#include "kepub/convert/record.h"
#include "kepub/convert/writer.h"

namespace kepub {

namespace {

// Waits for the group's tasks on a thread of its own, then closes `output`,
// which ends the writer's loop. Leaving its scope cancels the shared context
// and waits, so no task outlives the conversion.
class Closer {
 public:
  Closer(const dq::Context& shared, dq::sync::Group& group, dq::sync::Channel<Record>& output)
      : shared_(shared), group_(group), output_(output) {
    try {
      thread_ = std::thread([this] { closeWhenDone(); });
    } catch (const std::system_error&) {
      shared_.cancel();
      closeWhenDone();
    }
  }
  ~Closer() {
    shared_.cancel();
    wait();
  }

  // The first error of the group's tasks, once every task has ended.
  dq::Error wait() {
    if (thread_.joinable()) thread_.join();
    return err_;
  }

 private:
  void closeWhenDone() {
    err_ = group_.wait();
    output_.close();
  }

  const dq::Context& shared_;
  dq::sync::Group& group_;
  dq::sync::Channel<Record>& output_;
  std::thread thread_;
  dq::Error err_;
};

}  // namespace

int cpuCount() {
  static const int n = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) {
      int c = CPU_COUNT(&set);
      if (c > 0) return c;
    }
    unsigned h = std::thread::hardware_concurrency();
    return h > 0 ? static_cast<int>(h) : 1;
  }();
  return n;
}

dq::Error convertWith(const dq::Context& ctx, dq::io::Writer& sink, EntrySource& source, const Transforms& t,
                      int workers) {
  std::optional<ProgressReporter> progress = ctxProgress(ctx);
  if (progress) progress->report(true, 0, 0);

  // The entries and what happens to each; nothing is written before this is known.
  dq::Result<std::vector<dq::zip::FileHeader>> entries = source.list();
  if (!entries) return dq::Error::wrap("find files", entries.error());
  dq::Result<Plan> plan = planEntries(source, *entries);
  if (!plan) return plan.error();

  // The feeder and the workers in an error group, the closer beside them, and
  // this thread as the only writer.
  dq::Context shared = ctx.withCancel();
  BufferPool pool;
  dq::sync::Channel<std::size_t> queue(shared);
  dq::sync::Channel<Record> output(shared);
  dq::sync::Group group(shared);
  const TransformStage stage(source, *entries, *plan, t, pool);
  group.go([&] { return feedEntries(shared, plan->actions, queue, output); });
  for (int w = 0; w < std::max(workers, 1); ++w) group.go([&] { return stage.work(shared, queue, output); });
  Closer closer(shared, group, output);

  OutputWriter writer(sink, source, *entries, pool, progress ? &*progress : nullptr);
  dq::Error err = writer.write(output);
  if (err) shared.cancel();  // the tasks give up their pending hand-overs
  dq::Error taskErr = closer.wait();
  if (!err) err = taskErr;
  if (err) {
    // The sink keeps the entries written so far, with no central directory.
    writer.abandon();
    return err;
  }
  return writer.finish();
}

}  // namespace kepub
