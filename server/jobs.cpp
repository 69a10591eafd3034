/*
 * Runs queued closures on worker threads that share a deque and a stop flag, both guarded by mu_.
 * submit adds at the back, loop takes from the front, and shutdown sets the flag and waits for the
 * workers to drain the rest.
 */
#include "server/jobs.h"

#include <exception>
#include <future>

namespace dropquay {

JobQueue::JobQueue(std::size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; i++) threads_.emplace_back([this] { loop(); });
}

JobQueue::~JobQueue() { shutdown(); }

void JobQueue::shutdown() {
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    stopping_ = true;
  }
  cv_.notify_all();
  // Joined without the lock, which the workers need to take the remaining jobs.
  for (auto& t : threads_) t.join();
}

void JobQueue::submit(std::function<void()> job) {
  {
    std::lock_guard lock(mu_);
    if (!stopping_) {
      jobs_.push_back(std::move(job));
      cv_.notify_one();
      return;
    }
  }
  try {
    job();
  } catch (const std::exception&) {
  }
}

void JobQueue::run(std::function<void()> job) {
  std::promise<void> done;
  std::future<void> finished = done.get_future();
  // Capturing locals by reference works because get() below blocks until the promise is set; it
  // also rethrows the job's exception to the caller.
  submit([&] {
    try {
      job();
    } catch (...) {
      done.set_exception(std::current_exception());
      return;
    }
    done.set_value();
  });
  finished.get();
}

std::size_t JobQueue::waiting() const {
  std::lock_guard lock(mu_);
  return jobs_.size();
}

void JobQueue::loop() {
  for (;;) {
    std::function<void()> job;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      // Reached with an empty deque only when stopping, so queued jobs run before a worker ends.
      if (jobs_.empty()) return;
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    try {
      job();
    } catch (const std::exception&) {
      // The job's own failure; the queue goes on with the next.
    }
  }
}

}  // namespace dropquay
