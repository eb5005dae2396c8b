// The engine library handshake and the call mechanics against the real
// qvr_core.so (found by file name through LD_LIBRARY_PATH). No display and no
// sequencer needed: replies come back through the GLib main loop.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "app/bridge/engine_api.h"
#include "app/bridge/engine_library.h"

namespace qvr::ui {
namespace {

// One initialised library for the tests that talk to the engine.
EngineLibrary& realLibrary() {
  // Built on first use and then shared, so engine state carries over from one test to the next.
  // The object is never deleted, and because it is not EngineLibrary::instance(), init registers
  // no exit hook for it either.
  static EngineLibrary* library = [] {
    auto* lib = new EngineLibrary();
    lib->init();  // "qvr_core.so" by file name
    return lib;
  }();
  return *library;
}

// Constructing a std::string from a null pointer is undefined, so an unset variable is mapped to
// an empty path, which the callers reject with ASSERT_FALSE before loading anything.
std::string fakeLibrary(const char* variable) {
  const char* path = std::getenv(variable);
  return path ? path : "";
}

TEST(EngineLibraryHandshake, CallsBeforeInitFailAtOnceWithAStateError) {
  EngineLibrary library;
  EngineApi api(library);
  EXPECT_FALSE(library.ready());
  EXPECT_THROW(blockOn(api.echo("x")), StateError);
  EXPECT_THROW(blockOn(api.listInputPorts()), StateError);
  // The StateError is thrown before a reply port is registered, so the failed calls leave no entry
  // in the pending table.
  EXPECT_EQ(EngineLibrary::pendingCalls(), 0u);
}

// The fake exports no engine_notice_fd. init compares the hash before it looks that symbol up;
// with the order reversed, this test would see a missing-export error instead of the mismatch
// text.
TEST(EngineLibraryHandshake, AHashMismatchNamesBothValuesAndTheVersionProblem) {
  const std::string fake = fakeLibrary("QVR_FAKE_ENGINE_WRONG_HASH");
  ASSERT_FALSE(fake.empty());
  EngineLibrary library;
  try {
    library.init({.file = fake});
    FAIL() << "init accepted a library with another API hash";
  } catch (const EngineLoadError& e) {
    const std::string text = e.what();
    EXPECT_NE(text.find("12345"), std::string::npos) << text;
    EXPECT_NE(text.find(std::to_string(QVR_ENGINE_API_HASH)), std::string::npos) << text;
    EXPECT_NE(text.find("built from different versions"), std::string::npos) << text;
  }
  EXPECT_FALSE(library.ready());
  EXPECT_THROW(blockOn(EngineApi(library).echo("x")), StateError);
}

TEST(EngineLibraryHandshake, AMissingExportOrFileFailsTheLoad) {
  const std::string noPost = fakeLibrary("QVR_FAKE_ENGINE_NO_POST");
  ASSERT_FALSE(noPost.empty());
  // One object serves both attempts: initStarted_ is set only at the end of a successful init, so
  // the second try reaches the loader and fails with EngineLoadError, not StateError.
  EngineLibrary library;
  try {
    library.init({.file = noPost});
    FAIL() << "init accepted a library without engine_store_post";
  } catch (const EngineLoadError& e) {
    EXPECT_NE(std::string(e.what()).find("engine_store_post"), std::string::npos) << e.what();
  }
  try {
    library.init({.file = "qvr_core_that_does_not_exist.so"});
    FAIL() << "init accepted a missing file";
  } catch (const EngineLoadError& e) {
    EXPECT_NE(std::string(e.what()).find("qvr_core_that_does_not_exist.so"), std::string::npos);
  }
  EXPECT_FALSE(library.ready());
}

TEST(EngineLibraryHandshake, TheRealLibraryLoadsByFileNameAndASecondInitFails) {
  EngineLibrary& library = realLibrary();
  EXPECT_TRUE(library.ready());
  // The ready_ check comes before any loading, so the refused call leaves the working library
  // untouched.
  EXPECT_THROW(library.init(), StateError);
  EXPECT_TRUE(library.ready());
}

TEST(EngineApiCalls, EchoRoundTripsTextAndResumesOnTheMainThread) {
  EngineApi api(realLibrary());
  const auto mainThread = std::this_thread::get_id();
  // The lambda captures nothing on purpose of lifetime: parameters taken by value are copied into
  // the coroutine frame, while captures would stay in the closure object. resumedOn must outlive
  // the call.
  auto call = [](EngineApi api, std::string text, std::thread::id* resumedOn) -> Task<std::string> {
    std::string back = co_await api.echo(std::move(text));
    *resumedOn = std::this_thread::get_id();
    co_return back;
  };
  std::thread::id resumedOn;
  EXPECT_EQ(blockOn(call(api, "", &resumedOn)), "");
  // The engine posts its reply from a worker thread; this holds because postReply queues the
  // delivery on the main loop instead of resuming the waiter directly.
  EXPECT_EQ(resumedOn, mainThread);
  // Characters that take several bytes in UTF-8 catch a length counted in characters: "café" alone
  // has 4 characters but 5 bytes.
  const std::string unicode = "\u2192 caf\u00e9 \U0001F3B9 \"quoted\"";
  EXPECT_EQ(blockOn(call(api, unicode, &resumedOn)), unicode);
  EXPECT_EQ(blockOn(call(api, std::string(100000, 'q'), &resumedOn)), std::string(100000, 'q'));
}

TEST(EngineApiCalls, ManyCallsInFlightEachGetTheirOwnReply) {
  EngineApi api(realLibrary());
  std::vector<Task<std::string>> calls;
  for (int i = 0; i < 300; ++i) calls.push_back(api.echo("call " + std::to_string(i)));
  // No task has been awaited yet, so this relies on a Task starting as soon as it is created.
  // Replies are delivered only from the main loop.
  EXPECT_GT(EngineLibrary::pendingCalls(), 0u);
  // Waiting for one call may also deliver replies to others; each finds its own waiter through its
  // port number, so arrival order does not matter.
  for (int i = 0; i < 300; ++i)
    EXPECT_EQ(blockOn(std::move(calls[i])), "call " + std::to_string(i));
  EXPECT_EQ(EngineLibrary::pendingCalls(), 0u);
}

TEST(EngineApiCalls, EngineErrorsArriveWithTheEnginesExactText) {
  EngineApi api(realLibrary());
  try {
    blockOn(api.removeRoute("route-nope"));
    FAIL() << "removing an unknown route succeeded";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "route not found: route-nope");
  }
  try {
    blockOn(api.setRouteEnabled("route-404", false));
    FAIL() << "enabling an unknown route succeeded";
  } catch (const EngineError& e) {
    EXPECT_STREQ(e.what(), "route not found: route-404");
  }
}

// The route and note checks also depend on earlier tests leaving none behind, since clearEvents is
// the only reset made here.
TEST(EngineApiCalls, ClearEventsThenStatsIsAllZero) {
  EngineApi api(realLibrary());
  (void)blockOn(api.clearEvents());
  StatsDto stats = blockOn(api.stats());
  EXPECT_EQ(stats, StatsDto{});
  EXPECT_TRUE(blockOn(api.lastEvents(0, 50)).empty());
  EXPECT_TRUE(blockOn(api.lastTimedEvents(0, 50)).empty());
  EXPECT_TRUE(blockOn(api.listRoutes()).empty());
  EXPECT_TRUE(blockOn(api.activeNotes()).empty());
}

}  // namespace
}  // namespace qvr::ui
