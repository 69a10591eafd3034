/*
 * Checks that a Group waits for its tasks, in wait or on destruction, and reports one error for
 * all of them. The tasks and the group share a cancellable context, through which the tests see
 * when the group calls its work off.
 */
#include "internal/sync/group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <new>
#include <thread>

namespace {

using dq::sync::Group;

TEST(Group, WaitsForEveryTask) {
  dq::Context ctx = dq::Context().withCancel();
  std::atomic<int> done{0};
  {
    Group g(ctx);
    for (int i = 0; i < 8; ++i) {
      g.go([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        ++done;
        return dq::Error();
      });
    }
    EXPECT_TRUE(g.wait().ok());
    EXPECT_EQ(done.load(), 8);
  }
  // Waiting cancels the shared context, even without a failure.
  EXPECT_TRUE(ctx.cancelled());
}

TEST(Group, KeepsTheFirstErrorAndCancelsTheRest) {
  dq::Context ctx = dq::Context().withCancel();
  Group g(ctx);
  g.go([] { return dq::Error("first"); });
  // The captured copy of ctx sees the cancellation made through the group's, and that fixes the
  // order of the two errors.
  g.go([ctx] {
    // Ends only once the first error has cancelled the shared context.
    while (!ctx.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return dq::Error("second");
  });
  EXPECT_EQ(g.wait().message(), "first");
  EXPECT_TRUE(ctx.cancelled());
}

TEST(Group, OutOfMemoryIsTheTasksError) {
  Group g(dq::Context().withCancel());
  g.go([]() -> dq::Error { throw std::bad_alloc(); });
  EXPECT_EQ(g.wait().message(), "out of memory");
}

TEST(Group, DestroyingCancelsAndWaits) {
  dq::Context ctx = dq::Context().withCancel();
  std::atomic<bool> ended{false};
  {
    Group g(ctx);
    // No wait is called: the destructor has to cancel, or this loop would never end, and then
    // wait, or ended could still be false below.
    g.go([ctx, &ended] {
      while (!ctx.cancelled()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      ended = true;
      return ctx.err();
    });
  }
  EXPECT_TRUE(ended.load());
}

}  // namespace
