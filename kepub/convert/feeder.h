// The feeder of one conversion. It hands the writer a copy order for every
// entry to copy, in entry order, while a worker pool transforms the documents,
// the package document first (its task also judges the title page) and then
// the largest first, so that the longest never starts last, and the small ones
// in batches (see kBatchBytes), smaller as the work left shrinks; then it
// hands over each document's record as it is done. The documents in hand
// (taken by the pool, or done and not yet written) never hold more than the
// conversion's budget, counted by heldWhileTransformed, a batch as one
// document of its summed size, except that a document or batch always goes
// when nothing else is in hand. The feeder starts no thread: the pool's
// threads transform, the writer's thread asks.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/sync/pool.h"
#include "internal/zip/zip.h"
#include "kepub/convert/plan.h"
#include "kepub/convert/record.h"
#include "kepub/convert/workers.h"

namespace kepub {

class Feeder;

// Documents begun while the book's package document is still being read:
// the largest entries whose names say content document, one thread of the
// pool on each, taking the next largest as each is done, so that the threads
// do not wait for the plan (which takes milliseconds for thousands of
// entries, as long as many documents). A feeder takes over those its plan
// makes content documents; the others are dropped, with whatever they made
// or failed with.
class EarlyStart {
 public:
  // The entries that may be begun, largest first: none on a pool of one
  // thread, which would have them no sooner, nor past what `budget` lets be
  // in hand.
  static std::vector<std::size_t> choose(const std::vector<dq::zip::FileHeader>& entries, int threads,
                                         std::uint64_t budget);
  // The plan that has `stage` transform `picks` as content documents.
  static Plan planFor(std::size_t entries, const std::vector<std::size_t>& picks);

  // Everything given must outlive this; `stage` runs on a plan from planFor.
  EarlyStart(const dq::Context& ctx, dq::sync::WorkerPool& pool, const TransformStage& stage,
             const std::vector<dq::zip::FileHeader>& entries, BufferPool& buffers, std::vector<std::size_t> picks);
  // Drops the picks not yet begun and waits for the others.
  ~EarlyStart();
  EarlyStart(const EarlyStart&) = delete;
  EarlyStart& operator=(const EarlyStart&) = delete;

  // Begins no more picks: those begun so far, in order, are all there are.
  const std::vector<std::size_t>& stop();

 private:
  friend class Feeder;
  struct Outcome {
    bool done = false;
    Record rec;
    dq::Error err;
  };

  // On a pool thread: pick k, then, unless none is left or stop() was
  // called, a task for the next.
  void work(std::size_t k) noexcept;
  void run(std::size_t k, std::size_t i) noexcept;
  // From the feeder: which picks it takes over, then, at its end, none.
  void attach(Feeder* f, std::vector<bool> taken);
  void detach();

  dq::Context ctx_;
  const TransformStage& stage_;
  const std::vector<dq::zip::FileHeader>& entries_;
  BufferPool& buffers_;
  std::mutex mu_;  // before the feeder's lock when both are held
  std::vector<std::size_t> candidates_;  // largest first
  std::vector<std::size_t> picks_;  // those begun, in order
  std::vector<Outcome> outcomes_;
  bool stopped_ = false;
  Feeder* feeder_ = nullptr;
  bool detached_ = false;
  std::vector<bool> taken_;
  dq::sync::WorkerPool::Queue queue_;  // last: closed before the rest goes
};

class Feeder final : public RecordSource {
 public:
  // Everything given must outlive the feeder. The first documents go to the
  // pool at once; those `early` has begun and the plan confirms are not
  // transformed again.
  Feeder(const dq::Context& ctx, dq::sync::WorkerPool& pool, const TransformStage& stage,
         const std::vector<dq::zip::FileHeader>& entries, const Plan& plan, std::uint64_t budget,
         EarlyStart* early = nullptr);
  // Drops the documents the pool has not started and waits for the others.
  ~Feeder() override;
  Feeder(const Feeder&) = delete;
  Feeder& operator=(const Feeder&) = delete;

  // The copy orders, then the documents as they are done, a title page right
  // before its package document. None once every record is out, and none
  // after the first failure or once the context is cancelled. What the record
  // handed out before held leaves the budget now.
  std::optional<Record> next() override;

  // Why next() gave none before the end: the first failure of a document, or
  // the context's cancellation; no error when every record went out.
  dq::Error err() const;

 private:
  // What the cancellation callback may still reach once the feeder is gone.
  struct Signal {
    std::mutex mu;
    std::condition_variable ready;
  };
  struct Done {
    Record rec;
    std::uint64_t held = 0;
  };

  // Under the lock. Hands documents to the pool while they fit; false when
  // a hand-over failed and the context is to be cancelled.
  bool admitLocked();
  // Under the lock. What the next batch may sum to.
  std::uint64_t batchLimitLocked() const;
  // On a pool thread: documents_[first, first + count), one after another,
  // counted as `reserved` so far.
  void transformBatch(std::size_t first, std::size_t count, std::uint64_t reserved) noexcept;
  // Under the lock. Keeps the first failure; the caller cancels the context
  // once the lock is released.
  void failLocked(const dq::Error& e);
  // Under early's lock: a document it began and this feeder took over is done.
  friend class EarlyStart;
  void earlyDone(std::size_t i, Record rec, const dq::Error& err) noexcept;

  dq::Context ctx_;
  const TransformStage& stage_;
  const std::vector<dq::zip::FileHeader>& entries_;
  const std::uint64_t budget_;
  std::vector<std::size_t> copies_;    // positions, in entry order
  std::vector<std::size_t> documents_; // positions, largest first
  std::shared_ptr<Signal> sig_;
  std::uint64_t cancelHandle_ = 0;
  EarlyStart* early_ = nullptr;

  // Guarded by sig_->mu.
  std::size_t nextCopy_ = 0;
  std::size_t nextDocument_ = 0;
  std::size_t left_ = 0;  // documents not yet done
  std::uint64_t held_ = 0;
  std::uint64_t handedHeld_ = 0;  // of the record last handed out
  std::uint64_t unadmitted_ = 0;  // the sizes of the documents not yet handed to the pool
  std::deque<Done> done_;
  dq::Error err_;

  // Last, so that it is closed, and no task runs, before the rest goes.
  dq::sync::WorkerPool::Queue queue_;
};

}  // namespace kepub
