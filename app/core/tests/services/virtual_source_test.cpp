/*
 * Drives VirtualSourceController against a fake MIDI client, with real preferences and log files
 * in a scratch directory. Each test switches the source and then compares four traces of that: the
 * calls recorded by the client, the stored preference, the log lines under "source" and the number
 * of change signals. Failures are injected by call name through client.failures.
 */
#include "app/core/virtual_source.h"

#include <gtest/gtest.h>

#include "tests/harness/fake_midi_client.h"
#include "app/core/tests/services/services_test_support.h"

namespace qvr::ui {
namespace {

using uitest::FakeMIDIClient;
using testing::fileLines;
using testing::PrefsFixture;
using testing::taggedLines;

class VirtualSourceTest : public ::testing::Test {
 protected:
  // Each test calls this itself before using fixture or controller, which are null until then; it
  // is not the SetUp() hook of the test framework. The preferences are created first because the
  // controller keeps references to them and to the log.
  void setUp(bool storedPublish = false) {
    AppPreferences initial;
    initial.publishSource = storedPublish;
    fixture = std::make_unique<PrefsFixture>(initial);
    controller = std::make_unique<VirtualSourceController>(client, *fixture->prefs, *fixture->log);
    controller->signalChanged().connect([this] { ++notifications; });
  }
  std::vector<std::string> sourceLines() const { return taggedLines(*fixture->log, "source"); }

  // The controller is declared after the client and the fixture it refers to, so it is destroyed
  // before them.
  FakeMIDIClient client;
  std::unique_ptr<PrefsFixture> fixture;
  std::unique_ptr<VirtualSourceController> controller;
  int notifications = 0;
};

TEST_F(VirtualSourceTest, PublishAndWithdrawArePersistedAndLogged) {
  setUp();
  blockOn(controller->setActive(true));
  EXPECT_TRUE(controller->active());
  EXPECT_EQ(controller->source(), PortId{"130:0"});
  // changes() keeps growing over a test, so its size later shows whether another call reached the
  // client.
  EXPECT_EQ(client.changes(), (std::vector<std::string>{"publishSource MIDI Velmora"}));
  EXPECT_TRUE(fixture->stored().publishSource);
  EXPECT_EQ(notifications, 1);

  // Already active: nothing happens, nobody is told.
  blockOn(controller->setActive(true));
  EXPECT_EQ(client.changes().size(), 1u);
  EXPECT_EQ(notifications, 1);

  blockOn(controller->setActive(false));
  EXPECT_FALSE(controller->active());
  EXPECT_TRUE(client.published.empty());
  EXPECT_FALSE(fixture->stored().publishSource);
  EXPECT_EQ(notifications, 2);
  EXPECT_EQ(sourceLines(), (std::vector<std::string>{"virtual source on", "virtual source off"}));
  EXPECT_FALSE(controller->error().has_value());
}

TEST_F(VirtualSourceTest, SecondCallWhileBusyIsANoOp) {
  setUp();
  // The task runs up to its first wait as soon as it is called, so busy() is already true before
  // anything awaits it.
  Task<void> first = controller->setActive(true);
  EXPECT_TRUE(controller->busy());
  Task<void> second = controller->setActive(false);
  EXPECT_TRUE(second.done());  // returned at once
  blockOn(std::move(first));
  blockOn(std::move(second));
  EXPECT_FALSE(controller->busy());
  EXPECT_TRUE(controller->active());
  // The second request is dropped, not queued: no withdrawal follows once the first one has
  // finished.
  EXPECT_EQ(client.changes(), (std::vector<std::string>{"publishSource MIDI Velmora"}));
  EXPECT_EQ(notifications, 1);
}

TEST_F(VirtualSourceTest, FailedPublishKeepsErrorLogsAndStoresFalse) {
  setUp(true);  // the file says true; a failed publish must leave false behind
  client.failures["publishSource"] = "no sequencer";
  blockOn(controller->setActive(true));
  EXPECT_FALSE(controller->active());
  EXPECT_FALSE(controller->busy());
  EXPECT_EQ(controller->error(), "no sequencer");
  EXPECT_EQ(sourceLines(),
            (std::vector<std::string>{"ERROR: virtual source true FAILED: no sequencer"}));
  EXPECT_FALSE(fixture->stored().publishSource);
  // A failed change is signalled as well, so listeners can show the error.
  EXPECT_EQ(notifications, 1);

  // The next success clears the error.
  client.failures.erase("publishSource");
  blockOn(controller->setActive(true));
  EXPECT_FALSE(controller->error().has_value());
}

TEST_F(VirtualSourceTest, FailedWithdrawStillLeavesTheControllerInactive) {
  setUp();
  blockOn(controller->setActive(true));
  client.failures["unpublishSource"] = "gone";
  blockOn(controller->setActive(false));
  // The source is forgotten before the client is asked to withdraw it, so the failure cannot bring
  // it back.
  EXPECT_FALSE(controller->active());
  EXPECT_EQ(controller->error(), "gone");
  // The word after "virtual source" is the requested value, not the resulting state.
  EXPECT_EQ(sourceLines().back(), "ERROR: virtual source false FAILED: gone");
  EXPECT_FALSE(fixture->stored().publishSource);
}

TEST_F(VirtualSourceTest, RestorePublishesWithoutWritingThePreferences) {
  setUp(true);
  blockOn(controller->restore());
  EXPECT_TRUE(controller->active());
  // The fixture removes the log after its own first save, so a count of 0 means restore() wrote
  // nothing.
  EXPECT_EQ(fixture->prefsWrites(), 0u);
  EXPECT_EQ(notifications, 1);

  PrefsFixture off;  // publishSource false: nothing to restore
  VirtualSourceController idle(client, *off.prefs, *off.log);
  blockOn(idle.restore());
  EXPECT_FALSE(idle.active());
  // Both controllers share one client, so the single change is the first controller's publish and
  // the idle one added none.
  EXPECT_EQ(client.changes().size(), 1u);
}

}  // namespace
}  // namespace qvr::ui
