// The job queue under the disk work and the conversions.
#include <gtest/gtest.h>

#include <atomic>
#include <latch>
#include <stdexcept>
#include <thread>
#include <vector>

#include "server/jobs.h"

namespace dropquay {
namespace {

TEST(JobQueue, RunWaitsInLineAndPassesFailuresBack) {
  JobQueue q(1);
  std::latch release(1);
  std::vector<int> order;
  q.submit([&] { release.wait(); });  // holds the one thread
  q.submit([&] { order.push_back(1); });
  std::thread waiter([&] { q.run([&] { order.push_back(2); }); });
  // Both are queued behind the first and run only after it, in order.
  while (q.waiting() < 2) std::this_thread::yield();
  EXPECT_TRUE(order.empty());
  release.count_down();
  waiter.join();
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_THROW(q.run([] { throw std::runtime_error("job failed"); }), std::runtime_error);
  // A job that threw does not stop the queue.
  int after = 0;
  q.run([&] { after = 1; });
  EXPECT_EQ(after, 1);
}

TEST(JobQueue, ShutdownRunsWhatIsQueued) {
  std::atomic<int> ran{0};
  {
    JobQueue q(2);
    for (int i = 0; i < 50; i++) {
      q.submit([&] {
        std::this_thread::sleep_for(std::chrono::microseconds(200));
        ran++;
      });
    }
    q.shutdown();
    EXPECT_EQ(ran, 50);
    // Later jobs run on the caller's thread, at once.
    q.submit([&] { ran++; });
    EXPECT_EQ(ran, 51);
  }
}

}  // namespace
}  // namespace dropquay
