#include "internal/sync/pool.h"

#include <sched.h>

#include <algorithm>
#include <string>
#include <exception>
#include <utility>

namespace dq::sync {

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

WorkerPool::WorkerPool(int threads) : size_(std::max(threads, 1)) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    stop_ = true;
  }
  work_.notify_all();
  for (std::thread& t : threads_) t.join();
}

WorkerPool& WorkerPool::process() {
  static WorkerPool* const pool = new WorkerPool(cpuCount());
  return *pool;
}

int WorkerPool::threads() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(threads_.size());
}

Error WorkerPool::growLocked() {
  if (waiting_ <= static_cast<std::size_t>(idle_) || threads_.size() >= static_cast<std::size_t>(size_)) {
    return Error();
  }
  try {
    threads_.emplace_back([this] { run(); });
  } catch (const std::exception& e) {
    // The threads there are will do; with none, nothing would ever run.
    if (threads_.empty()) return Error(std::string("start worker thread: ") + e.what());
  }
  return Error();
}

void WorkerPool::run() {
  std::unique_lock<std::mutex> lock(mu_);
  while (true) {
    ++idle_;
    work_.wait(lock, [&] { return stop_ || !ring_.empty(); });
    --idle_;
    if (ring_.empty()) return;  // stopping, with nothing left
    Queue* q = ring_.front();
    ring_.pop_front();
    std::function<void()> task = std::move(q->tasks_.front());
    q->tasks_.pop_front();
    --waiting_;
    // The queue goes to the back of the turn, behind every other queue.
    if (q->tasks_.empty()) {
      q->inRing_ = false;
    } else {
      ring_.push_back(q);
    }
    ++q->running_;
    lock.unlock();
    task();
    task = nullptr;  // what it holds goes before the queue may close
    lock.lock();
    if (--q->running_ == 0) q->finished_.notify_all();
  }
}

Error WorkerPool::Queue::post(std::function<void()> task, bool first) {
  WorkerPool& p = pool_;
  std::lock_guard<std::mutex> lock(p.mu_);
  // Any step may run out of memory; the queue is then left as it was.
  const bool joined = !inRing_;
  if (joined) p.ring_.push_back(this);
  inRing_ = true;
  auto undo = [&] {
    if (joined) {
      p.ring_.pop_back();
      inRing_ = false;
    }
  };
  try {
    if (first) {
      tasks_.push_front(std::move(task));
    } else {
      tasks_.push_back(std::move(task));
    }
  } catch (...) {
    undo();
    throw;
  }
  ++p.waiting_;
  if (Error e = p.growLocked()) {
    if (first) {
      tasks_.pop_front();
    } else {
      tasks_.pop_back();
    }
    --p.waiting_;
    undo();
    return e;
  }
  p.work_.notify_one();
  return Error();
}

void WorkerPool::Queue::close() {
  WorkerPool& p = pool_;
  std::deque<std::function<void()>> dropped;
  std::unique_lock<std::mutex> lock(p.mu_);
  dropped.swap(tasks_);
  p.waiting_ -= dropped.size();
  if (inRing_) {
    p.ring_.erase(std::find(p.ring_.begin(), p.ring_.end(), this));
    inRing_ = false;
  }
  finished_.wait(lock, [&] { return running_ == 0; });
  lock.unlock();
  // `dropped` goes here, outside the pool's lock: its tasks may hold things
  // whose release takes other locks.
}

}  // namespace dq::sync
