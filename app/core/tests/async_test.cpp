// The asynchronous model: eager tasks resumed from the GLib main loop,
// failures through co_await, detached failures to the hook, liveness tokens.
#include "app/base/async.h"
#include "app/base/reload_queue.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace qvr::ui {
namespace {

using namespace std::chrono_literals;

// Captures what reaches the uncaught-failure hook during one test.
class HookCapture {
 public:
  HookCapture() {
    setUncaughtHandler([this](std::exception_ptr e) { texts.push_back(describeFailure(e)); });
  }
  ~HookCapture() { setUncaughtHandler({}); }
  std::vector<std::string> texts;
};

void drainMainLoop() {
  while (g_main_context_iteration(nullptr, FALSE)) {
  }
}

Task<int> answerLater(std::chrono::milliseconds delay, int value) {
  co_await sleepFor(delay);
  co_return value;
}

Task<int> failLater(std::string text) {
  co_await yieldToMainLoop();
  throw EngineError(text);
}

TEST(Task, RunsEagerlyUpToItsFirstSuspension) {
  std::vector<std::string> steps;
  auto body = [](std::vector<std::string>* steps) -> Task<void> {
    steps->push_back("started");
    co_await yieldToMainLoop();
    steps->push_back("resumed");
  };
  Task<void> task = body(&steps);
  EXPECT_EQ(steps, std::vector<std::string>{"started"});
  EXPECT_FALSE(task.done());
  blockOn(std::move(task));
  EXPECT_EQ(steps, (std::vector<std::string>{"started", "resumed"}));
}

TEST(Task, ValuesAndFailuresTravelThroughCoAwait) {
  auto chain = []() -> Task<std::string> {
    int a = co_await answerLater(5ms, 40);
    int b = co_await answerLater(0ms, 2);
    std::string caught;
    try {
      co_await failLater("no such port");
    } catch (const EngineError& e) {
      caught = e.what();
    }
    co_return std::to_string(a + b) + " / " + caught;
  };
  EXPECT_EQ(blockOn(chain()), "42 / no such port");
  EXPECT_THROW(blockOn(failLater("x")), EngineError);
}

TEST(Task, TimersResumeInDeadlineOrder) {
  std::vector<int> order;
  auto at = [](std::vector<int>* order, int ms) -> Task<void> {
    co_await sleepFor(std::chrono::milliseconds(ms));
    order->push_back(ms);
  };
  auto slow = at(&order, 40);
  auto fast = at(&order, 5);
  auto mid = at(&order, 20);
  blockOn(std::move(slow));
  blockOn(std::move(fast));
  blockOn(std::move(mid));
  EXPECT_EQ(order, (std::vector<int>{5, 20, 40}));
}

TEST(Task, FailuresOfDetachedOrDroppedTasksReachTheHookOnce) {
  HookCapture hook;
  detach(failLater("detached"));  // still running when detached
  {
    auto finished = []() -> Task<void> {
      throw StateError("dropped unobserved");
      co_return;
    }();
    EXPECT_TRUE(finished.done());
  }  // finished and dropped without anybody looking
  auto observed = []() -> Task<void> {
    throw StateError("observed");
    co_return;
  }();
  EXPECT_THROW(observed.result(), StateError);
  detach(answerLater(1ms, 1));  // succeeds: nothing to report
  blockOn(sleepFor(20ms));
  drainMainLoop();
  std::sort(hook.texts.begin(), hook.texts.end());
  EXPECT_EQ(hook.texts, (std::vector<std::string>{"detached", "dropped unobserved"}));
}

TEST(Lifetime, GuardStopsTheCoroutineOnceTheOwnerIsGoneAndReportsNothing) {
  HookCapture hook;
  struct Panel {
    Lifetime lifetime;
    int updates = 0;
  };
  auto refresh = [](Panel* panel) -> Task<void> {
    AliveToken alive = panel->lifetime.token();
    int value = co_await guard(alive, answerLater(10ms, 7));
    panel->updates += value;  // only reached while the panel lives
  };

  auto* living = new Panel();
  blockOn(refresh(living));
  EXPECT_EQ(living->updates, 7);

  auto* doomed = new Panel();
  detach(refresh(doomed));
  delete doomed;  // the reply arrives after the owner is gone
  blockOn(sleepFor(30ms));
  drainMainLoop();
  EXPECT_TRUE(hook.texts.empty()) << hook.texts.front();
  delete living;

  // A manual check works the same way.
  Lifetime lifetime;
  AliveToken token = lifetime.token();
  EXPECT_TRUE(token.alive());
  lifetime.end();
  EXPECT_FALSE(token);
}

TEST(Completer, CompletionFromAnotherThreadResumesOnTheMainThread) {
  Completer<std::string> completer;
  auto waiter = [](Completer<std::string> c) -> Task<std::thread::id> {
    std::string value = co_await c.task();
    EXPECT_EQ(value, "from worker");
    co_return std::this_thread::get_id();
  };
  Task<std::thread::id> task = waiter(completer);
  std::thread worker([completer]() mutable { completer.complete("from worker"); });
  worker.join();
  EXPECT_EQ(blockOn(std::move(task)), std::this_thread::get_id());

  Completer<> failing;
  Task<void> failed = failing.task();
  failing.fail(std::make_exception_ptr(std::runtime_error("cancelled")));
  failing.complete();  // ignored: only the first completion counts
  EXPECT_THROW(blockOn(std::move(failed)), std::runtime_error);
}

TEST(RunInThread, WorkRunsOffTheMainThreadAndItsFailureComesBack) {
  const auto mainThread = std::this_thread::get_id();
  auto workerId = blockOn(runInThread([] { return std::this_thread::get_id(); }));
  EXPECT_NE(workerId, mainThread);
  EXPECT_THROW(blockOn(runInThread([]() -> int { throw std::runtime_error("disk gone"); })),
               std::runtime_error);
}

}  // namespace
}  // namespace qvr::ui

namespace qvr::ui {
namespace {

// Requests made while a run is under way get exactly one more run, and each
// request completes only after a run that began after it; a failed run is
// reported and the next request runs again; a queue destroyed meanwhile
// completes its waiting requests.
struct Runs {
  int count = 0;
  bool failThird = false;
};

// A free coroutine: a coroutine lambda would read its captures from
// the queue's copy of the lambda, which dies with the queue.
Task<void> countedRun(Runs& runs) {
  const int run = ++runs.count;
  co_await sleepFor(20ms);
  if (runs.failThird && run == 3) throw std::runtime_error("listing failed");
}

TEST(ReloadQueue, OverlappingRequestsShareOneFollowingRun) {
  HookCapture hook;
  Runs counted;
  int& runs = counted.count;
  bool& failNext = counted.failThird;
  auto queue = std::make_unique<ReloadQueue>([&counted] { return countedRun(counted); });
  Task<void> first = queue->request();
  EXPECT_TRUE(queue->running());
  Task<void> second = queue->request();
  Task<void> third = queue->request();
  EXPECT_EQ(runs, 1);
  blockOn(std::move(first));
  EXPECT_FALSE(second.done());  // its run started after it was asked for
  blockOn(std::move(second));
  blockOn(std::move(third));
  EXPECT_EQ(runs, 2);
  EXPECT_FALSE(queue->running());

  failNext = true;
  blockOn(queue->request());
  EXPECT_EQ(runs, 3);
  ASSERT_EQ(hook.texts.size(), 1u);
  EXPECT_NE(hook.texts[0].find("listing failed"), std::string::npos);
  blockOn(queue->request());
  EXPECT_EQ(runs, 4);

  Task<void> during = queue->request();
  Task<void> waiting = queue->request();
  queue.reset();
  blockOn(std::move(during));
  blockOn(std::move(waiting));
  drainMainLoop();
  EXPECT_EQ(runs, 5);
  EXPECT_EQ(hook.texts.size(), 1u);
}

}  // namespace
}  // namespace qvr::ui
