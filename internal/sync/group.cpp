/*
 * Gives each task a thread of its own and passes its outcome through finish, which records the
 * first failure and cancels the context.
 */
#include "internal/sync/group.h"

#include <new>
#include <string>
#include <system_error>

namespace dq::sync {

Group::~Group() {
  ctx_.cancel();
  wait();
}

void Group::go(std::function<Error()> fn) {
  try {
    threads_.emplace_back([this, fn = std::move(fn)] {
      // A document too big for the memory left fails its conversion, not
      // the process.
      try {
        finish(fn());
      } catch (const std::bad_alloc&) {
        finish(Error("out of memory"));
      }
    });
  } catch (const std::system_error& e) {
    finish(Error(std::string("start task: ") + e.what()));
  }
}

Error Group::wait() {
  for (std::thread& t : threads_) {
    // A thread already joined is skipped, so the destructor can wait again after an explicit wait.
    if (t.joinable()) t.join();
  }
  ctx_.cancel();
  std::lock_guard<std::mutex> lock(mu_);
  return err_;
}

void Group::finish(const Error& e) {
  if (!e) return;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!err_) err_ = e;
  }
  ctx_.cancel();
}

}  // namespace dq::sync
