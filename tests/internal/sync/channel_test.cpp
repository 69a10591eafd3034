#include "internal/sync/channel.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace {

using dq::sync::Channel;

TEST(Channel, DeliversEveryValueInOrderThenEndsAtClose) {
  Channel<int> c{dq::Context()};
  std::vector<int> got;
  std::thread receiver([&] {
    while (std::optional<int> v = c.recv()) got.push_back(*v);
  });
  for (int i = 0; i < 100; ++i) {
    int v = i;
    ASSERT_TRUE(c.send(v));
  }
  c.close();
  receiver.join();
  ASSERT_EQ(got.size(), 100u);
  for (int i = 0; i < 100; ++i) EXPECT_EQ(got[i], i);
  // Closed and empty stays so.
  EXPECT_FALSE(c.recv().has_value());
}

TEST(Channel, SendWaitsForTheReceiver) {
  Channel<int> c{dq::Context()};
  std::atomic<bool> sent{false};
  std::thread sender([&] {
    int v = 7;
    EXPECT_TRUE(c.send(v));
    sent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(sent.load());  // no buffering: nobody took it yet
  EXPECT_EQ(c.recv(), 7);
  sender.join();
  EXPECT_TRUE(sent.load());
}

TEST(Channel, CancelledSendKeepsTheValue) {
  dq::Context ctx = dq::Context().withCancel();
  Channel<std::string> c{ctx};
  // Cancelled while the send waits for a receiver that never comes.
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ctx.cancel();
  });
  std::string v = "kept";
  EXPECT_FALSE(c.send(v));
  canceller.join();
  EXPECT_EQ(v, "kept");
  // Already cancelled: gives up at once.
  std::string w = "also kept";
  EXPECT_FALSE(c.send(w));
  EXPECT_EQ(w, "also kept");
  // Receivers are ended by the close, not by the cancellation.
  c.close();
  EXPECT_FALSE(c.recv().has_value());
}

TEST(Channel, CancelOutlivingTheChannelIsHarmless) {
  dq::Context ctx = dq::Context().withCancel();
  { Channel<int> c{ctx}; }
  ctx.cancel();
  EXPECT_TRUE(ctx.cancelled());
}

}  // namespace
