/*
 * Cancellation runs down a tree of shared states. A child owns its parent's state, while the
 * parent holds only a callback with a weak reference to the child, so no ownership cycle forms.
 * Cancelling records the first cause, then runs the callbacks, which pass it on to the children.
 * The mutex guards the error, the handle counter and the callbacks.
 */
#include "internal/base/context.h"

#include <map>
#include <mutex>
#include <vector>

namespace dq {

const Error& canceled() {
  static const Error e("context canceled");
  return e;
}

struct Context::State {
  std::shared_ptr<State> parent;
  std::uint64_t parentHandle = 0;
  std::shared_ptr<const ProgressFunc> progress;
  double delta = 0;

  mutable std::mutex mu;
  Error err;
  std::uint64_t next = 1;
  std::map<std::uint64_t, std::function<void()>> callbacks;

  ~State() {
    // Drops the callback a longer-lived parent would otherwise keep; handle 0 means none was
    // stored.
    if (parent && parentHandle) parent->remove(parentHandle);
  }

  void cancel(const Error& cause) {
    std::map<std::uint64_t, std::function<void()>> fire;
    {
      std::lock_guard<std::mutex> lock(mu);
      if (err) return;
      err = cause ? cause : canceled();
      fire.swap(callbacks);
    }
    // Runs unlocked, because a child's callback locks this same non-recursive mutex to read err.
    for (auto& [id, fn] : fire) fn();
  }

  std::uint64_t add(std::function<void()> fn) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (!err) {
        std::uint64_t id = next++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    fn();
    return 0;
  }

  void remove(std::uint64_t id) {
    std::lock_guard<std::mutex> lock(mu);
    callbacks.erase(id);
  }
};

Context::Context() : state_(std::make_shared<State>()) {}

Context Context::withCancel() const {
  Context child;
  child.state_->parent = state_;
  child.state_->progress = state_->progress;
  child.state_->delta = state_->delta;
  std::weak_ptr<State> weak = child.state_;
  // On an already cancelled parent, add runs the lambda at once and returns 0, so the child starts
  // out cancelled; its parent pointer must be set before this call.
  child.state_->parentHandle = state_->add([weak]() {
    if (auto s = weak.lock()) {
      Error e;
      {
        std::lock_guard<std::mutex> lock(s->parent->mu);
        e = s->parent->err;
      }
      s->cancel(e);
    }
  });
  return child;
}

Context Context::withProgress(ProgressFunc callback, double delta) const {
  Context child = withCancel();
  child.state_->progress = std::make_shared<const ProgressFunc>(std::move(callback));
  child.state_->delta = delta;
  return child;
}

void Context::cancel(const Error& cause) const { state_->cancel(cause); }

bool Context::cancelled() const { return !err().ok(); }

Error Context::err() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->err;
}

std::uint64_t Context::onCancel(std::function<void()> fn) const { return state_->add(std::move(fn)); }

void Context::removeOnCancel(std::uint64_t handle) const {
  if (handle) state_->remove(handle);
}

const ProgressFunc* Context::progress() const { return state_->progress.get(); }

double Context::progressDelta() const { return state_->delta; }

}  // namespace dq
