// The worker pool: turns between queues, threads started only as needed and
// never beyond the pool's size, and a queue's close.
#include "internal/sync/pool.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <string>

namespace {

using dq::sync::WorkerPool;

// Blocks the tasks that wait on it until opened.
class Gate {
 public:
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return open_; });
  }
  void open() {
    std::lock_guard<std::mutex> lock(mu_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits until `n` tasks have counted down.
class Latch {
 public:
  explicit Latch(int n) : left_(n) {}
  void countDown() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--left_ == 0) cv_.notify_all();
  }
  void wait() {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return left_ <= 0; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int left_;
};

TEST(WorkerPool, TakesOneTaskFromEachQueueInTurn) {
  WorkerPool pool(1);
  WorkerPool::Queue big(pool), small(pool);
  std::mutex mu;
  std::vector<std::string> order;
  auto note = [&](std::string s) {
    std::lock_guard<std::mutex> lock(mu);
    order.push_back(std::move(s));
  };
  Gate gate;
  Latch done(8);
  std::promise<void> started;
  ASSERT_TRUE(big.post([&] {
                   started.set_value();
                   gate.wait();
                   note("big 0");
                   done.countDown();
                 }).ok());
  started.get_future().wait();
  // Posted while the one thread is busy: a long queue and then a short one.
  for (int i = 1; i < 6; ++i) {
    ASSERT_TRUE(big.post([&, i] {
                     note("big " + std::to_string(i));
                     done.countDown();
                   }).ok());
  }
  for (int i = 0; i < 2; ++i) {
    ASSERT_TRUE(small.post([&, i] {
                       note("small " + std::to_string(i));
                       done.countDown();
                     }).ok());
  }
  gate.open();
  done.wait();
  // Each queue keeps its own order; the short one is not kept waiting behind
  // the long one.
  EXPECT_EQ(order, (std::vector<std::string>{"big 0", "big 1", "small 0", "big 2", "small 1", "big 3", "big 4",
                                             "big 5"}));
}

TEST(WorkerPool, StartsItsThreadsAsTasksComeUpToItsSize) {
  WorkerPool pool(3);
  EXPECT_EQ(pool.threads(), 0);
  WorkerPool::Queue q(pool);
  // Many at once: never more than the pool's size, all of them running.
  Gate gate;
  Latch done(50);
  std::atomic<int> running{0}, most{0};
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(q.post([&] {
                   int now = ++running;
                   for (int m = most.load(); now > m && !most.compare_exchange_weak(m, now);) {
                   }
                   gate.wait();
                   --running;
                   done.countDown();
                 }).ok());
  }
  while (most.load() < 3) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  gate.open();
  done.wait();
  EXPECT_EQ(pool.threads(), 3);
  EXPECT_EQ(most.load(), 3);
}

TEST(WorkerPool, CloseDropsWhatHasNotStartedAndWaitsForWhatRuns) {
  WorkerPool pool(1);
  WorkerPool::Queue q(pool), other(pool);
  Gate gate;
  std::promise<void> started;
  std::atomic<bool> firstDone{false};
  std::atomic<int> later{0};
  ASSERT_TRUE(q.post([&] {
                 started.set_value();
                 gate.wait();
                 firstDone = true;
               }).ok());
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(q.post([&] { ++later; }).ok());
  started.get_future().wait();
  std::thread opener([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    gate.open();
  });
  q.close();
  EXPECT_TRUE(firstDone.load());  // close waited for it
  opener.join();

  // The dropped tasks never run; the pool and the queue serve on.
  Latch done(2);
  ASSERT_TRUE(other.post([&] { done.countDown(); }).ok());
  ASSERT_TRUE(q.post([&] {
                 ++later;
                 done.countDown();
               }).ok());
  done.wait();
  EXPECT_EQ(later.load(), 1);
}

TEST(WorkerPool, ATaskMayPostTheNext) {
  WorkerPool pool(2);
  WorkerPool::Queue q(pool);
  std::atomic<int> left{100};
  std::promise<void> done;
  std::function<void()> step = [&] {
    if (--left == 0) {
      done.set_value();
      return;
    }
    EXPECT_TRUE(q.post(step).ok());
  };
  ASSERT_TRUE(q.post(step).ok());
  done.get_future().wait();
  q.close();
  EXPECT_EQ(left.load(), 0);
}

// A task posted first goes ahead of those of its queue already waiting, as the
// pieces of a document under way do.
TEST(WorkerPool, APostFirstGoesAheadOfTheWaitingTasks) {
  WorkerPool pool(1);
  WorkerPool::Queue q(pool);
  std::vector<std::string> order;  // one thread: no lock needed
  Gate gate;
  std::promise<void> started;
  Latch done(4);
  ASSERT_TRUE(q.post([&] {
                 started.set_value();
                 gate.wait();
                 done.countDown();
               }).ok());
  started.get_future().wait();
  for (const char* name : {"a", "b"}) {
    ASSERT_TRUE(q.post([&, name] {
                   order.push_back(name);
                   done.countDown();
                 }).ok());
  }
  ASSERT_TRUE(q.post(
                   [&] {
                     order.push_back("first");
                     done.countDown();
                   },
                   /*first=*/true)
                  .ok());
  gate.open();
  done.wait();
  EXPECT_EQ(order, (std::vector<std::string>{"first", "a", "b"}));
}

}  // namespace
