// A cancellation context in the manner of a request scope: a tree of
// cancellable scopes, where cancelling one cancels every scope derived from it.
// It may also carry a progress callback with its reporting threshold.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "internal/base/error.h"

namespace dq {

// The error of a context that was cancelled: "context canceled".
const Error& canceled();

using ProgressFunc = std::function<void(std::int64_t done, std::int64_t total)>;

class Context {
 public:
  // A background context: never cancelled, no progress callback.
  Context();

  // A child that is cancelled when this context is, or by its own cancel().
  Context withCancel() const;

  // A child carrying a progress callback and its threshold.
  Context withProgress(ProgressFunc callback, double delta) const;

  // Cancels this context and its children; the first cause is kept.
  void cancel(const Error& cause = canceled()) const;

  bool cancelled() const;
  // The cancellation cause, or no error while not cancelled.
  Error err() const;

  // Calls fn once when the context is cancelled (at once when it already is).
  // Returns a handle for removeOnCancel.
  std::uint64_t onCancel(std::function<void()> fn) const;
  void removeOnCancel(std::uint64_t handle) const;

  const ProgressFunc* progress() const;  // null when none is carried
  double progressDelta() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace dq
