#include "kepub/convert/feeder.h"

#include <malloc.h>

#include <algorithm>
#include <new>
#include <string>
#include <utility>

#include "internal/base/quote.h"
#include "kepub/convert/epub.h"
#include "kepub/convert/limits.h"

namespace kepub {

namespace {

// Made without allocating when even the message cannot be had.
dq::Error outOfMemory(std::string_view name) noexcept {
  static const dq::Error oom("out of memory");
  try {
    return dq::Error::wrap("transform " + dq::quote(name), oom);
  } catch (const std::bad_alloc&) {
    return oom;
  }
}

// Sizes are counted up to this for the work left: far beyond any document
// read, and no sum of them overflows.
constexpr std::uint64_t kCountedSizeCap = std::uint64_t(1) << 32;

// Documents from this size on give back what they held once transformed.
constexpr std::uint64_t kTrimAfter = 1 << 20;

// Hands the memory freed by a big document back to the system. Each pool
// thread allocates from a malloc arena of its own, which otherwise keeps what
// the last big document transformed on it held: the process would grow by a
// big document's tree per thread, whatever the budget.
void releaseFreedMemory() {
#if defined(__GLIBC__)
  malloc_trim(0);
#endif
}

std::uint64_t capacityOf(const Record& r) {
  std::uint64_t n = 0;
  if (r.bytes) n += r.bytes->bytes().capacity();
  if (r.deflated) n += r.deflated->bytes().capacity();
  return n;
}

}  // namespace

std::vector<std::size_t> EarlyStart::choose(const std::vector<dq::zip::FileHeader>& entries, int threads,
                                            std::uint64_t budget) {
  std::vector<std::size_t> out;
  if (threads <= 1) return out;
  std::vector<std::size_t> names;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const dq::zip::FileHeader& h = entries[i];
    if (!h.isDir() && contentExtension(h.Name) && !transformFileFilter(h.Name)) names.push_back(i);
  }
  std::stable_sort(names.begin(), names.end(), [&](std::size_t a, std::size_t b) {
    return entries[a].UncompressedSize64 > entries[b].UncompressedSize64;
  });
  std::uint64_t held = 0;
  for (std::size_t i : names) {
    const std::uint64_t need = heldWhileTransformed(entries[i].UncompressedSize64);
    if (need > budget - held) break;
    held += need;
    out.push_back(i);
  }
  return out;
}

Plan EarlyStart::planFor(std::size_t entries, const std::vector<std::size_t>& picks) {
  Plan p;
  p.actions.assign(entries, FileActionSkip);
  for (std::size_t i : picks) p.actions[i] = FileActionContent;
  return p;
}

EarlyStart::EarlyStart(const dq::Context& ctx, dq::sync::WorkerPool& pool, const TransformStage& stage,
                       const std::vector<dq::zip::FileHeader>& entries, BufferPool& buffers,
                       std::vector<std::size_t> picks)
    : ctx_(ctx), stage_(stage), entries_(entries), buffers_(buffers), candidates_(std::move(picks)),
      queue_(pool) {
  // Room for every pick up front, so that beginning one allocates nothing.
  picks_.reserve(candidates_.size());
  outcomes_.resize(candidates_.size());
  // One pick for each thread at once, as begun as soon as it is posted; only
  // what went to the pool counts, the feeder does the rest. Held across the
  // posts, the lock keeps a pick from being taken before a post has been
  // seen to succeed.
  const std::size_t threads = std::min<std::size_t>(candidates_.size(), static_cast<std::size_t>(pool.size()));
  std::lock_guard<std::mutex> lock(mu_);
  for (std::size_t k = 0; k < threads; ++k) {
    dq::Error e;
    try {
      e = queue_.post([this, k] { work(k); });
    } catch (const std::bad_alloc&) {
      break;
    }
    if (e) break;
    picks_.push_back(candidates_[k]);
  }
}

EarlyStart::~EarlyStart() {
  stop();
  queue_.close();
  for (Outcome& o : outcomes_) o.rec.release(buffers_);
}

const std::vector<std::size_t>& EarlyStart::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  return picks_;
}

void EarlyStart::work(std::size_t k) noexcept {
  for (;;) {
    run(k, candidates_[k]);
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_ || picks_.size() == candidates_.size()) return;
    k = picks_.size();
    picks_.push_back(candidates_[k]);  // within what was reserved
    // A task of its own for the next, so that other users of the pool keep
    // their turn; posted under the lock, so that none is posted once stop()
    // has returned, to start after the queue is closed. When it cannot be
    // posted, this one goes on with it.
    try {
      if (!queue_.post([this, k] { work(k); })) return;
    } catch (const std::bad_alloc&) {
    }
  }
}

void EarlyStart::run(std::size_t k, std::size_t i) noexcept {
  Record rec;
  std::optional<Record> page;  // a content document adds none
  dq::Error err;
  if (ctx_.cancelled()) {
    err = ctx_.err();
  } else {
    try {
      err = stage_.transform(i, rec, page, &queue_);
    } catch (const std::bad_alloc&) {
      rec = Record();
      err = outOfMemory(entries_[i].Name);
    }
    if (entries_[i].UncompressedSize64 >= kTrimAfter) releaseFreedMemory();
  }
  if (page) page->release(buffers_);
  std::lock_guard<std::mutex> lock(mu_);
  if (err) stopped_ = true;  // the book may be failing: begin no more
  if (feeder_ != nullptr && taken_[k]) {
    feeder_->earlyDone(i, std::move(rec), err);
  } else if (feeder_ != nullptr || detached_) {
    rec.release(buffers_);
  } else {
    outcomes_[k].done = true;
    outcomes_[k].rec = std::move(rec);
    outcomes_[k].err = err;
  }
}

void EarlyStart::attach(Feeder* f, std::vector<bool> taken) {
  std::lock_guard<std::mutex> lock(mu_);
  feeder_ = f;
  taken_ = std::move(taken);
  for (std::size_t k = 0; k < picks_.size(); ++k) {
    Outcome& o = outcomes_[k];
    if (!o.done) continue;
    o.done = false;
    if (taken_[k]) {
      f->earlyDone(picks_[k], std::move(o.rec), o.err);
      o.rec = Record();
    } else {
      o.rec.release(buffers_);
    }
  }
}

void EarlyStart::detach() {
  std::lock_guard<std::mutex> lock(mu_);
  feeder_ = nullptr;
  detached_ = true;
}

Feeder::Feeder(const dq::Context& ctx, dq::sync::WorkerPool& pool, const TransformStage& stage,
               const std::vector<dq::zip::FileHeader>& entries, const Plan& plan, std::uint64_t budget,
               EarlyStart* early)
    : ctx_(ctx), stage_(stage), entries_(entries), budget_(budget), sig_(std::make_shared<Signal>()), early_(early),
      queue_(pool) {
  // What early began and the plan confirms is under way already.
  std::vector<bool> taken;
  std::vector<bool> begun(plan.actions.size(), false);
  std::size_t takenCount = 0;
  if (early_ != nullptr) {
    const std::vector<std::size_t>& picks = early_->stop();
    taken.assign(picks.size(), false);
    for (std::size_t k = 0; k < taken.size(); ++k) {
      const std::size_t i = picks[k];
      if (plan.actions[i] != FileActionContent) continue;
      taken[k] = true;
      begun[i] = true;
      stage_.begunElsewhere(i);
      ++takenCount;
      held_ += heldWhileTransformed(entries_[i].UncompressedSize64);
    }
  }
  for (std::size_t i = 0; i < plan.actions.size(); ++i) {
    if (plan.actions[i] == FileActionCopy) copies_.push_back(i);
    if ((plan.actions[i] == FileActionContent || plan.actions[i] == FileActionOPF) && !begun[i]) {
      documents_.push_back(i);
    }
  }
  // The package document first, whatever its size: its task also judges the
  // first document for a title page, reading it again, so it weighs more
  // than its size says; last in line, a small one ended a conversion with
  // every other thread idle.
  std::stable_sort(documents_.begin(), documents_.end(), [&](std::size_t a, std::size_t b) {
    const bool pa = plan.actions[a] == FileActionOPF, pb = plan.actions[b] == FileActionOPF;
    if (pa != pb) return pa;
    return entries_[a].UncompressedSize64 > entries_[b].UncompressedSize64;
  });
  left_ = documents_.size() + takenCount;
  for (std::size_t i : documents_) unadmitted_ += std::min(entries_[i].UncompressedSize64, kCountedSizeCap);
  std::weak_ptr<Signal> weak = sig_;
  cancelHandle_ = ctx_.onCancel([weak] {
    if (auto s = weak.lock()) {
      std::lock_guard<std::mutex> lock(s->mu);
      s->ready.notify_all();
    }
  });
  bool ok;
  {
    std::lock_guard<std::mutex> lock(sig_->mu);
    ok = admitLocked();
  }
  if (!ok) ctx_.cancel();
  if (early_ != nullptr) early_->attach(this, std::move(taken));
}

Feeder::~Feeder() {
  if (early_ != nullptr) early_->detach();
  ctx_.removeOnCancel(cancelHandle_);
  queue_.close();
}

void Feeder::earlyDone(std::size_t i, Record rec, const dq::Error& err) noexcept {
  bool cancel = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(sig_->mu);
    held_ -= heldWhileTransformed(entries_[i].UncompressedSize64);
    if (err) {
      if (!ctx_.cancelled()) failLocked(err);
      cancel = true;
    } else if (!err_ && !ctx_.cancelled()) {
      try {
        const std::uint64_t held = capacityOf(rec);
        done_.push_back({std::move(rec), held});
        held_ += held;
        --left_;
        wake = true;
      } catch (const std::bad_alloc&) {
        failLocked(outOfMemory(entries_[i].Name));
        cancel = true;
      }
    }
    if (!cancel) cancel = !admitLocked();
  }
  if (wake) sig_->ready.notify_all();
  if (cancel) ctx_.cancel();
}

bool Feeder::admitLocked() {
  while (nextDocument_ < documents_.size() && !err_ && !ctx_.cancelled()) {
    const std::size_t first = nextDocument_;
    std::uint64_t size = entries_[documents_[first]].UncompressedSize64;
    std::size_t count = 1;
    const std::uint64_t limit = batchLimitLocked();
    while (size < limit && count < kBatchDocuments && first + count < documents_.size()) {
      const std::uint64_t more = entries_[documents_[first + count]].UncompressedSize64;
      if (more >= limit - size) break;
      size += more;
      ++count;
    }
    const std::uint64_t need = heldWhileTransformed(size);
    if (held_ > 0 && (held_ > budget_ || need > budget_ - held_)) return true;
    dq::Error e;
    try {
      e = queue_.post([this, first, count, need] { transformBatch(first, count, need); });
    } catch (const std::bad_alloc&) {
      e = outOfMemory(entries_[documents_[first]].Name);
    }
    if (e) {
      failLocked(e);
      return false;
    }
    held_ += need;
    for (std::size_t k = 0; k < count; ++k)
      unadmitted_ -= std::min(entries_[documents_[first + k]].UncompressedSize64, kCountedSizeCap);
    nextDocument_ += count;
  }
  return true;
}

std::uint64_t Feeder::batchLimitLocked() const {
  // Batches shrink as the work left does, so that the threads run out of it
  // together: at the end of a book of chapters of some tens of KiB, a last
  // batch of full size kept one thread busy for milliseconds while the others
  // waited. One thread has no one to wait for.
  const int threads = queue_.poolSize();
  if (threads <= 1) return kBatchBytes;
  return std::min<std::uint64_t>(kBatchBytes, unadmitted_ / (2 * static_cast<std::uint64_t>(threads)));
}

void Feeder::failLocked(const dq::Error& e) {
  if (!err_) err_ = e;
  sig_->ready.notify_all();
}

void Feeder::transformBatch(std::size_t first, std::size_t count, std::uint64_t reserved) noexcept {
  std::vector<Done> out;
  dq::Error err;
  std::string_view name = entries_[documents_[first]].Name;
  bool skipped = false;
  bool trim = false;
  try {
    out.reserve(count + 1);  // a title page comes with one of them, if any
  } catch (const std::bad_alloc&) {
    err = outOfMemory(name);
  }
  for (std::size_t k = 0; k < count && !err; ++k) {
    const std::size_t i = documents_[first + k];
    name = entries_[i].Name;
    // A document whose turn comes after a failure or cancellation is dropped.
    if (ctx_.cancelled()) {
      skipped = true;
      break;
    }
    Record rec;
    std::optional<Record> page;
    try {
      err = stage_.transform(i, rec, page, &queue_);
    } catch (const std::bad_alloc&) {
      // Anywhere in the document's transform: the book fails, not the process.
      rec = Record();
      page.reset();
      err = outOfMemory(name);
    }
    if (entries_[i].UncompressedSize64 >= kTrimAfter) trim = true;
    if (err) break;
    const std::uint64_t held = capacityOf(rec) + (page ? capacityOf(*page) : 0);
    try {
      if (page) out.push_back({std::move(*page), 0});
      out.push_back({std::move(rec), held});
    } catch (const std::bad_alloc&) {
      err = outOfMemory(name);
    }
  }
  if (trim) releaseFreedMemory();
  bool cancel = false;
  bool wake = false;
  {
    std::lock_guard<std::mutex> lock(sig_->mu);
    held_ -= reserved;
    if (err) {
      // After a cancellation the cancellation is the reason, not this.
      if (!ctx_.cancelled()) failLocked(err);
      cancel = true;
    } else if (!skipped && !err_ && !ctx_.cancelled()) {
      try {
        for (Done& d : out) {
          held_ += d.held;
          done_.push_back(std::move(d));
        }
        left_ -= count;
        wake = true;
      } catch (const std::bad_alloc&) {
        failLocked(outOfMemory(name));
        cancel = true;
      }
    }
    if (!cancel) cancel = !admitLocked();
  }
  // Woken after the lock is let go, the writer does not wait for it at once.
  if (wake) sig_->ready.notify_all();
  if (cancel) ctx_.cancel();
}

std::optional<Record> Feeder::next() {
  bool cancel = false;
  std::optional<Record> out;
  {
    std::unique_lock<std::mutex> lock(sig_->mu);
    held_ -= handedHeld_;
    handedHeld_ = 0;
    if (!admitLocked()) {
      cancel = true;
    } else if (!err_ && !ctx_.cancelled()) {
      if (nextCopy_ < copies_.size()) {
        out.emplace().file.Index = static_cast<std::int64_t>(copies_[nextCopy_++]);
        return out;
      }
      sig_->ready.wait(lock, [&] { return !done_.empty() || left_ == 0 || err_ || ctx_.cancelled(); });
      if (!done_.empty() && !err_ && !ctx_.cancelled()) {
        handedHeld_ = done_.front().held;
        out.emplace(std::move(done_.front().rec));
        done_.pop_front();
      }
    }
  }
  if (cancel) ctx_.cancel();
  return out;
}

dq::Error Feeder::err() const {
  std::lock_guard<std::mutex> lock(sig_->mu);
  return err_ ? err_ : ctx_.err();
}

}  // namespace kepub
