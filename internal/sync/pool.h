// A worker pool: a fixed number of threads that run the tasks of many users
// at once. Each user posts to a Queue of its own; the threads take one task
// from each queue with work waiting in turn, so a user's next task waits for
// one task of each other user at most, however many those have waiting. A
// task is whatever a user makes it: a whole document, or a piece of one that
// posts the next piece when done.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/error.h"

namespace dq::sync {

// The CPUs this process may run on, counted once.
int cpuCount();

class WorkerPool {
 public:
  class Queue;

  // At most `threads` threads (at least one), each started when a task finds
  // no thread free, and kept until the pool is gone.
  explicit WorkerPool(int threads);
  // Ends the threads once they are free; every Queue must be gone first.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  // The process's own pool, one thread per CPU, made on first use. It is
  // never destroyed, so no user still running at exit finds it gone.
  static WorkerPool& process();

  int size() const { return size_; }
  // The threads started so far.
  int threads() const;

 private:
  void run();
  // With the lock held: starts a thread when the waiting tasks outnumber the
  // free threads. Fails only when the pool has none and cannot start one.
  Error growLocked();

  const int size_;
  mutable std::mutex mu_;
  std::condition_variable work_;
  std::deque<Queue*> ring_;  // the queues with tasks waiting, in turn
  std::size_t waiting_ = 0;  // tasks not yet taken, over all queues
  int idle_ = 0;             // threads waiting for a task
  bool stop_ = false;
  std::vector<std::thread> threads_;
};

// One user's tasks, run in the order posted (several at once when the pool
// has free threads). A task must not throw.
class WorkerPool::Queue {
 public:
  explicit Queue(WorkerPool& pool) : pool_(pool) {}
  // Drops the tasks not yet started and waits for the running ones.
  ~Queue() { close(); }
  Queue(const Queue&) = delete;
  Queue& operator=(const Queue&) = delete;

  // Adds a task, from any thread (a task of this queue included); with
  // `first`, ahead of this queue's waiting tasks (a piece of work already
  // under way, say). Fails only when the pool has no thread and none can be
  // started.
  Error post(std::function<void()> task, bool first = false);

  // Drops the tasks not yet started and waits until none runs; tasks may be
  // posted again afterwards.
  void close();

  // The threads of the pool this queue's tasks run on, at most.
  int poolSize() const { return pool_.size(); }

 private:
  friend class WorkerPool;
  WorkerPool& pool_;
  // Guarded by the pool's mutex.
  std::deque<std::function<void()>> tasks_;
  int running_ = 0;
  bool inRing_ = false;
  std::condition_variable finished_;
};

}  // namespace dq::sync
