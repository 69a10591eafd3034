// An error group: runs tasks, keeps the first error any of them ends with,
// and cancels the shared context as soon as that error comes.
#pragma once

#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace dq::sync {

class Group {
 public:
  explicit Group(Context ctx) : ctx_(std::move(ctx)) {}
  // Cancels and waits, so that no task outlives the group.
  ~Group();
  Group(const Group&) = delete;
  Group& operator=(const Group&) = delete;

  // Starts fn on a thread of its own. A task that runs out of memory ends with
  // "out of memory"; a thread that cannot be started counts as a task that
  // failed with "start task: " and the reason.
  void go(std::function<Error()> fn);

  // Waits for every task, cancels the shared context, returns the first error.
  Error wait();

 private:
  void finish(const Error& e);

  Context ctx_;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  Error err_;
};

}  // namespace dq::sync
