// One reload at a time. A reload requested while one runs asks for exactly
// one more run after it (however many requests came meanwhile), and each
// request's task completes when a run that started after the request has
// finished. A failed run goes to the uncaught-failure hook; the next request
// runs again. When the owner (and with it the queue) is destroyed, waiting
// requests complete and a run under way stops touching the queue.
#pragma once

#include <exception>
#include <functional>
#include <utility>
#include <vector>

#include "app/base/async.h"
#include "app/base/lifetime.h"

namespace qvr::ui {

// `run` starts one reload. It must not be a coroutine lambda: a run under way
// outlives the queue's copy of it (call a member or free coroutine instead).
class ReloadQueue {
 public:
  explicit ReloadQueue(std::function<Task<void>()> run) : run_(std::move(run)) {}
  ReloadQueue(const ReloadQueue&) = delete;
  ReloadQueue& operator=(const ReloadQueue&) = delete;
  ~ReloadQueue() {
    lifetime_.end();
    for (auto& waiter : waiters_) waiter.complete();
  }

  Task<void> request() {
    Completer<void> done;
    waiters_.push_back(done);
    if (running_)
      again_ = true;
    else
      detach(drive());
    // Named tasks throughout: GCC 12 mishandles temporaries inside co_await.
    Task<void> waiting = done.task();
    co_await std::move(waiting);
  }

  bool running() const { return running_; }

 private:
  Task<void> drive() {
    AliveToken alive = lifetime_.token();
    running_ = true;
    for (;;) {
      std::vector<Completer<void>> served = std::exchange(waiters_, {});
      again_ = false;
      std::exception_ptr failure;
      try {
        Task<void> once = run_();
        co_await std::move(once);
      } catch (...) {
        failure = std::current_exception();
      }
      for (auto& waiter : served) waiter.complete();
      if (!alive) co_return;
      if (failure) reportUncaught(failure);
      if (!again_) break;
    }
    running_ = false;
  }

  std::function<Task<void>()> run_;
  bool running_ = false;
  bool again_ = false;
  std::vector<Completer<void>> waiters_;
  Lifetime lifetime_;
};

}  // namespace qvr::ui
