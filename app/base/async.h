// The one asynchronous style of the UI: eager C++20 coroutines that resume on
// the GLib main loop.
//
//   Task<T>       a coroutine result. It starts running when it is called and
//                 runs synchronously up to its first real suspension; every
//                 later resumption happens on the GLib default main context
//                 (engine replies, timers, thread results, completers are all
//                 queued there). `co_await task` yields the value or rethrows
//                 the failure.
//   Dropping a Task that has not finished detaches it: the coroutine keeps
//   running and, if it fails, its failure goes to the uncaught-failure hook
//   (setUncaughtHandler). A finished Task that failed and whose failure nobody
//   observed reports it the same way when dropped. So a signal handler can just
//   call `prefs.setUiMode(mode);` or, to make the intent explicit,
//   `detach(loadPorts());`.
//
//   Lifetime / AliveToken (app/base/lifetime.h)
//                 a widget holds a Lifetime; its coroutines hold an AliveToken
//                 and check it after every co_await (`if (!alive) co_return;`),
//                 or wrap the awaited task with guard(alive, task), which
//                 throws OwnerGone when the owner died meanwhile. OwnerGone is
//                 not a std::exception, so `catch (const std::exception&)` in
//                 the coroutine does not catch it, and it is never reported.
//
// Failures crossing co_await: EngineError (the engine's error text, exactly),
// EngineFault (an engine operation broke down), StateError (the engine library
// is not initialised, or initialised twice), plus whatever the awaited code
// throws (std::system_error for file operations, ...).
//
// Coroutine rules for callers:
//   - take parameters by value (references may dangle after a suspension);
//   - a coroutine lambda must not capture what it needs after a suspension:
//     pass it as a parameter instead, because the lambda object may be gone;
//   - everything runs on the UI (main) thread.
#pragma once

#include <glib.h>

#include <atomic>
#include <chrono>
#include <coroutine>
#include <cstdio>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <type_traits>
#include <utility>
#include <variant>

#include "app/base/errors.h"
#include "app/base/lifetime.h"

namespace qvr::ui {

// ---- Uncaught-failure hook ------------------------------------------------

namespace detail {
inline std::mutex& hookMutex() {
  static std::mutex m;
  return m;
}
inline std::function<void(std::exception_ptr)>& hookSlot() {
  static std::function<void(std::exception_ptr)> hook;
  return hook;
}
inline bool isOwnerGone(std::exception_ptr failure) {
  try {
    std::rethrow_exception(failure);
  } catch (const OwnerGone&) {
    return true;
  } catch (...) {
    return false;
  }
}
}  // namespace detail

// Where failures of detached tasks go. Start-up points this at the application
// log; until then they are printed to stderr. Passing an empty function
// restores the stderr default.
inline void setUncaughtHandler(std::function<void(std::exception_ptr)> handler) {
  std::lock_guard lock(detail::hookMutex());
  detail::hookSlot() = std::move(handler);
}

// Hands one failure to the hook (OwnerGone is dropped silently).
inline void reportUncaught(std::exception_ptr failure) {
  if (!failure || detail::isOwnerGone(failure)) return;
  std::function<void(std::exception_ptr)> hook;
  {
    std::lock_guard lock(detail::hookMutex());
    hook = detail::hookSlot();
  }
  if (hook) {
    try {
      hook(failure);
      return;
    } catch (...) {
      // A failing hook must not take the main loop down; fall through.
    }
  }
  std::fprintf(stderr, "uncaught async failure: %s\n", describeFailure(failure).c_str());
}

// ---- Main-loop hand-off -----------------------------------------------------

namespace detail {
// Queues fn on the GLib default main context. Safe from any thread; the
// function always runs from the main loop, never inline on the caller.
inline void postToMainLoop(std::function<void()> fn) {
  auto* boxed = new std::function<void()>(std::move(fn));
  GSource* source = g_idle_source_new();
  g_source_set_priority(source, G_PRIORITY_DEFAULT);
  g_source_set_callback(
      source,
      [](gpointer data) -> gboolean {
        (*static_cast<std::function<void()>*>(data))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
  g_source_attach(source, g_main_context_default());
  g_source_unref(source);
}
}  // namespace detail

// ---- Task -----------------------------------------------------------------

template <class T = void>
class Task;

namespace detail {

struct PromiseBase {
  std::coroutine_handle<> continuation;
  std::exception_ptr failure;
  bool finished = false;
  bool detached = false;  // the Task object is gone; the frame frees itself
  bool observed = false;  // somebody took the result

  std::suspend_never initial_suspend() noexcept { return {}; }
  void unhandled_exception() noexcept { failure = std::current_exception(); }
};

template <class Promise>
struct FinalAwaiter {
  bool await_ready() const noexcept { return false; }
  std::coroutine_handle<> await_suspend(std::coroutine_handle<Promise> self) noexcept {
    Promise& p = self.promise();
    p.finished = true;
    if (p.continuation) return p.continuation;
    if (p.detached) {
      std::exception_ptr failure = p.failure;
      self.destroy();
      if (failure) reportUncaught(failure);
    }
    return std::noop_coroutine();
  }
  void await_resume() const noexcept {}
};

template <class T>
struct Promise : PromiseBase {
  std::optional<T> value;
  Task<T> get_return_object() noexcept;
  FinalAwaiter<Promise> final_suspend() noexcept { return {}; }
  template <class U = T>
  requires std::is_convertible_v<U&&, T>
  void return_value(U&& v) { value.emplace(std::forward<U>(v)); }
};

template <>
struct Promise<void> : PromiseBase {
  Task<void> get_return_object() noexcept;
  FinalAwaiter<Promise> final_suspend() noexcept { return {}; }
  void return_void() noexcept {}
};

}  // namespace detail

template <class T>
class [[nodiscard("drop it explicitly with detach() when the result is not wanted")]] Task {
 public:
  using promise_type = detail::Promise<T>;
  using Handle = std::coroutine_handle<promise_type>;

  Task() = default;
  explicit Task(Handle h) noexcept : handle_(h) {}
  Task(Task && other) noexcept : handle_(std::exchange(other.handle_, {})) {}
  Task& operator=(Task&& other) noexcept {
    if (this != &other) {
      release();
      handle_ = std::exchange(other.handle_, {});
    }
    return *this;
  }
  Task(const Task&) = delete;
  Task& operator=(const Task&) = delete;
  ~Task() {
    release();
  }

  bool valid() const noexcept {
    return static_cast<bool>(handle_);
  }
  bool done() const noexcept {
    return handle_ && handle_.promise().finished;
  }

  // Lets the coroutine run on without anyone waiting for it; a failure goes to
  // the uncaught-failure hook.
  void detach()&& noexcept {
    release();
  }

  // Result of a finished task (rethrows its failure). For tests and blockOn.
  decltype(auto) result() {
    promise_type& p = handle_.promise();
    p.observed = true;
    if (p.failure) std::rethrow_exception(p.failure);
    if constexpr (!std::is_void_v<T>) return std::move(*p.value);
  }

  struct Awaiter {
    Handle handle;
    bool await_ready() const noexcept { return handle.promise().finished; }
    void await_suspend(std::coroutine_handle<> waiter) noexcept {
      handle.promise().continuation = waiter;
    }
    T await_resume() {
      promise_type& p = handle.promise();
      p.observed = true;
      if (p.failure) std::rethrow_exception(p.failure);
      if constexpr (!std::is_void_v<T>) return std::move(*p.value);
    }
  };
  Awaiter operator co_await()&& noexcept {
    return Awaiter{handle_};
  }
  Awaiter operator co_await()& noexcept {
    return Awaiter{handle_};
  }

 private:
  void release() noexcept {
    if (!handle_) return;
    promise_type& p = handle_.promise();
    if (p.finished) {
      std::exception_ptr unobserved = p.observed ? nullptr : p.failure;
      handle_.destroy();
      if (unobserved) reportUncaught(unobserved);
    } else {
      p.detached = true;
    }
    handle_ = {};
  }

  Handle handle_;
};

namespace detail {
template <class T>
Task<T> Promise<T>::get_return_object() noexcept {
  return Task<T>(std::coroutine_handle<Promise<T>>::from_promise(*this));
}
inline Task<void> Promise<void>::get_return_object() noexcept {
  return Task<void>(std::coroutine_handle<Promise<void>>::from_promise(*this));
}
}  // namespace detail

// Lets a task run on unobserved (failures go to the uncaught-failure hook).
template <class T>
void detach(Task<T>&& task) noexcept {
  std::move(task).detach();
}

// Runs the GLib default main context until the task has finished and returns
// its result (rethrowing its failure). For tests, tools and start-up code that
// runs before the application's own main loop. Must run on the main thread and
// never from inside a main-loop callback that the task waits for.
template <class T>
T blockOn(Task<T> task) {
  while (!task.done()) g_main_context_iteration(nullptr, TRUE);
  return task.result();
}

// Awaits `task`; throws OwnerGone instead of returning when the owner died
// meanwhile (the task's own failure wins over OwnerGone only while the owner
// lives).
template <class T>
Task<T> guard(AliveToken alive, Task<T> task) {
  if constexpr (std::is_void_v<T>) {
    std::exception_ptr failure;
    try {
      co_await std::move(task);
    } catch (...) {
      failure = std::current_exception();
    }
    if (!alive) throw OwnerGone{};
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> value;
    std::exception_ptr failure;
    try {
      value.emplace(co_await std::move(task));
    } catch (...) {
      failure = std::current_exception();
    }
    if (!alive) throw OwnerGone{};
    if (failure) std::rethrow_exception(failure);
    co_return std::move(*value);
  }
}

// ---- Awaitable helpers --------------------------------------------------------

namespace detail {
struct TimeoutAwaiter {
  unsigned milliseconds;
  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    GSource* source = milliseconds == 0 ? g_idle_source_new() : g_timeout_source_new(milliseconds);
    g_source_set_priority(source, G_PRIORITY_DEFAULT);
    g_source_set_callback(
        source,
        [](gpointer data) -> gboolean {
          std::coroutine_handle<>::from_address(data).resume();
          return G_SOURCE_REMOVE;
        },
        waiter.address(), nullptr);
    g_source_attach(source, g_main_context_default());
    g_source_unref(source);
  }
  void await_resume() const noexcept {}
};
}  // namespace detail

// Resumes after `delay` from the main loop (a GLib timeout). A zero delay
// yields to the main loop once.
inline Task<void> sleepFor(std::chrono::milliseconds delay) {
  auto ms = delay.count() < 0 ? 0 : delay.count();
  co_await detail::TimeoutAwaiter{static_cast<unsigned>(ms > 0x7fffffff ? 0x7fffffff : ms)};
}

// Lets the main loop run once before continuing.
inline Task<void> yieldToMainLoop() {
  co_await detail::TimeoutAwaiter{0};
}

// A one-shot value set by callback-style code (a dialog's response, a GIO
// callback) and awaited by a coroutine. complete()/fail() may be called from
// any thread; the waiter always resumes from the main loop. Only the first
// completion counts.
template <class T = void>
class Completer {
  struct State {
    std::mutex mutex;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
    std::exception_ptr failure;
    bool set = false;
    std::coroutine_handle<> waiter;
  };

  struct Awaiter {
    std::shared_ptr<State> state;
    bool await_ready() {
      std::lock_guard lock(state->mutex);
      return state->set;
    }
    bool await_suspend(std::coroutine_handle<> h) {
      std::lock_guard lock(state->mutex);
      if (state->set) return false;
      state->waiter = h;
      return true;
    }
    T await_resume() {
      if (state->failure) std::rethrow_exception(state->failure);
      if constexpr (!std::is_void_v<T>) return std::move(*state->value);
    }
  };

  // The awaiter is a named local: GCC 12 mishandles the lifetime of
  // temporaries with destructors inside co_await expressions.
  static Task<T> waitOn(std::shared_ptr<State> state) {
    Awaiter awaiter{std::move(state)};
    if constexpr (std::is_void_v<T>) {
      co_await awaiter;
    } else {
      co_return co_await awaiter;
    }
  }

  void settle(std::function<void(State&)> fill) {
    std::coroutine_handle<> waiter;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->set) return;
      fill(*state_);
      state_->set = true;
      waiter = std::exchange(state_->waiter, {});
    }
    if (waiter) detail::postToMainLoop([waiter] { waiter.resume(); });
  }

 public:
  Completer() : state_(std::make_shared<State>()) {}

  Task<T> task() const { return waitOn(state_); }

  template <class U = T>
  requires(!std::is_void_v<U>) void complete(U value) {
    settle([&](State& s) { s.value.emplace(std::move(value)); });
  }
  template <class U = T>
  requires std::is_void_v<U>
  void complete() {
    settle([](State&) {});
  }
  void fail(std::exception_ptr failure) {
    settle([&](State& s) { s.failure = failure; });
  }
  bool completed() const {
    std::lock_guard lock(state_->mutex);
    return state_->set;
  }

 private:
  std::shared_ptr<State> state_;
};

// Runs fn() on a new background thread and resumes with its result (or its
// exception) on the main loop. For blocking work that must not stall the UI:
// file reads of unknown size, probing devices. fn must not touch UI objects.
template <class F>
auto runInThread(F fn) -> Task<std::invoke_result_t<F&>> {
  using R = std::invoke_result_t<F&>;
  Completer<R> completer;
  Task<R> waiting = completer.task();
  std::thread([completer, fn = std::move(fn)]() mutable {
    try {
      if constexpr (std::is_void_v<R>) {
        fn();
        completer.complete();
      } else {
        completer.complete(fn());
      }
    } catch (...) {
      completer.fail(std::current_exception());
    }
  }).detach();
  if constexpr (std::is_void_v<R>) {
    co_await std::move(waiting);
  } else {
    co_return co_await std::move(waiting);
  }
}

}  // namespace qvr::ui
