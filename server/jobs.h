// Jobs run in arrival order on a fixed set of threads: the server's disk work,
// and its conversions, of which only so many run at once whatever the load.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace dropquay {

class JobQueue {
 public:
  // `threads` at least 1: that many jobs run at once.
  explicit JobQueue(std::size_t threads);
  // Runs what is still queued, then ends the threads.
  ~JobQueue();
  JobQueue(const JobQueue&) = delete;
  JobQueue& operator=(const JobQueue&) = delete;

  // Queues `job`; it runs on one of the queue's threads in its turn. A job
  // is given no result and reports its own: an exception it lets out is
  // dropped, so it must catch what it needs to answer.
  void submit(std::function<void()> job);
  // Queues `job` and waits until it has run, for a caller on a thread that
  // may wait (never one that serves connections).
  void run(std::function<void()> job);

  // Jobs queued and not yet started.
  std::size_t waiting() const;
  std::size_t threads() const { return threads_.size(); }

  // Runs what is queued and ends the threads; later jobs run on the caller's
  // thread at once. Called by the destructor.
  void shutdown();

 private:
  void loop();

  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

}  // namespace dropquay
