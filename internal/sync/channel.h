// A channel without buffering: a send completes only when a receiver takes
// the value. Sends also give up when the channel's context is cancelled, and
// the value then stays with the sender.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/base/context.h"

namespace dq::sync {

template <class T>
class Channel {
 public:
  explicit Channel(const Context& ctx) : ctx_(ctx), s_(std::make_shared<State>()) {
    // The callback holds the state, not the channel, so a late cancellation
    // from another thread never touches a channel that is gone.
    std::weak_ptr<State> weak = s_;
    handle_ = ctx_.onCancel([weak] {
      if (auto s = weak.lock()) {
        std::lock_guard<std::mutex> lock(s->mu);
        s->senders.notify_all();
      }
    });
  }
  ~Channel() { ctx_.removeOnCancel(handle_); }
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // True once a receiver has taken v; false when the context was cancelled
  // first.
  bool send(T& v) {
    std::unique_lock<std::mutex> lock(s_->mu);
    if (ctx_.cancelled()) return false;
    s_->senders.wait(lock, [&] { return !s_->full || ctx_.cancelled(); });
    if (ctx_.cancelled()) return false;
    s_->slot.emplace(std::move(v));
    s_->full = true;
    std::uint64_t ticket = ++s_->sent;
    s_->receivers.notify_one();
    s_->senders.wait(lock, [&] { return s_->taken >= ticket || ctx_.cancelled(); });
    if (s_->taken >= ticket) return true;
    // Withdrawn: the slot still holds our value, as no one took it.
    v = std::move(*s_->slot);
    s_->slot.reset();
    s_->full = false;
    s_->senders.notify_all();
    return false;
  }

  // The next value, or none once the channel is closed and empty. Receivers
  // wait for the close, not for cancellation: senders close their channels on
  // every way out.
  std::optional<T> recv() {
    std::unique_lock<std::mutex> lock(s_->mu);
    s_->receivers.wait(lock, [&] { return s_->full || s_->closed; });
    if (!s_->full) return std::nullopt;
    std::optional<T> v(std::move(*s_->slot));
    s_->slot.reset();
    s_->full = false;
    ++s_->taken;
    // Wakes the sender whose value this was and those waiting for the slot.
    s_->senders.notify_all();
    return v;
  }

  void close() {
    std::lock_guard<std::mutex> lock(s_->mu);
    s_->closed = true;
    s_->receivers.notify_all();
  }

 private:
  struct State {
    std::mutex mu;
    std::condition_variable senders;
    std::condition_variable receivers;
    std::optional<T> slot;
    bool full = false;
    bool closed = false;
    std::uint64_t sent = 0;
    std::uint64_t taken = 0;
  };
  Context ctx_;
  std::shared_ptr<State> s_;
  std::uint64_t handle_ = 0;
};

// Closes a channel on every way out of a scope.
template <class T>
class CloseOnExit {
 public:
  explicit CloseOnExit(Channel<T>& c) : c_(c) {}
  ~CloseOnExit() { c_.close(); }
  CloseOnExit(const CloseOnExit&) = delete;
  CloseOnExit& operator=(const CloseOnExit&) = delete;

 private:
  Channel<T>& c_;
};

}  // namespace dq::sync
