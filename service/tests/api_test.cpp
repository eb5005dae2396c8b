// The engine facade's operations on an in-memory backend: connections and
// capture threads, routes, recorded events, statistics, sending and panic,
// with their exact texts and log lines.
#include "service/src/api.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "service/tests/memory_backend.h"
#include "service/tests/test_support.h"

namespace qvr {
namespace {

using testing::eventually;
using testing::LogCapture;
using testing::MemoryBackend;

// Each test gets a fresh service over its own in-memory backend. Tests feed input and inspect sent
// bytes through mem, and call the engine through svc. Recording may happen on a capture thread, so
// results of an injection are awaited with eventually() rather than read straight away.
class FacadeTest : public ::testing::Test {
 protected:
  FacadeTest() {
    auto backend = std::make_unique<MemoryBackend>();
    // The pointer has to be taken before the move, which leaves the unique_ptr empty. The service
    // owns the backend from then on; mem only borrows it.
    mem = backend.get();
    svc = std::make_unique<EngineService>(std::move(backend));
  }

  // Injects `messages` on `port` and waits until the history holds `total`
  // events in all.
  void capture(const PortId& port, const std::vector<Bytes>& messages, size_t total) {
    // `total` is compared with the pipeline's sequence number, which counts from the start of the
    // test, includes sent messages and survives clear_events(). A test that sent one message and
    // captures one more therefore waits for 2. A failing ASSERT here leaves only this helper, not
    // the calling test.
    for (const Bytes& m : messages) ASSERT_EQ(mem->inject(port, m), 1);
    ASSERT_TRUE(eventually([&] { return recorded() >= total; })) << recorded();
  }
  // Reads the last sequence number given out, under the engine's lock. This is not the history's
  // size: clearing the history or pushing old events out does not lower it.
  size_t recorded() {
    return svc->with_engine([](Engine& e) { return static_cast<size_t>(e.pipeline.seq()); });
  }

  LogCapture log;  // before svc: the creation line lands in the temp dir
  MemoryBackend* mem = nullptr;
  // Declared last and so destroyed first, while the log capture still exists. mem must not be used
  // after that.
  std::unique_ptr<EngineService> svc;
};

// Status 0x90 is a note-on on channel 0, 0x3C is note 60 and 0x64 velocity 100. kNoteOff names the
// same channel and note, so it releases exactly what kNoteOn holds.
const Bytes kNoteOn = {0x90, 0x3C, 0x64};
const Bytes kNoteOff = {0x80, 0x3C, 0x00};

TEST_F(FacadeTest, CreationIsLogged) {
  EXPECT_TRUE(log.has("[engine] engine created (shared process-global state)"));
  EXPECT_TRUE(svc->supports_loopback());
  // The accented letter and the quotes show that the text comes back byte for byte, with no
  // escaping and no change of encoding.
  EXPECT_EQ(svc->echo("héllo \"x\""), "héllo \"x\"");
  EXPECT_EQ(svc->echo(""), "");
}

TEST_F(FacadeTest, PortListsComeFromTheBackendInOrder) {
  const auto in = svc->list_input_ports();
  ASSERT_EQ(in.size(), 2u);
  EXPECT_EQ(in[0], (PortInfoDto{"14:0", "Midi Through Port-0", false}));
  EXPECT_EQ(in[1].id, "20:0");
  // A published source is a port others can read from, so it joins the output list, behind the
  // existing ports and marked virtual.
  ASSERT_TRUE(svc->publish_source("Out A"));
  const auto out = svc->list_output_ports();
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[2].name, "Out A");
  EXPECT_TRUE(out[2].is_virtual);
}

TEST_F(FacadeTest, ConnectInputIsIdempotentAndLogged) {
  ASSERT_TRUE(svc->connect_input("14:0"));
  // The second call succeeds as well, but it must not reach the backend, start another capture
  // thread or write a second "connecting" line; the counts below check all three.
  ASSERT_TRUE(svc->connect_input("14:0"));
  EXPECT_EQ(mem->input_connects(), 1);
  EXPECT_EQ(svc->capture_threads(), 1u);
  const auto lines = log.lines();
  EXPECT_EQ(std::count(lines.begin(), lines.end(), "[engine] connect_input: connecting port=14:0"),
            1);
  EXPECT_TRUE(log.has("[engine] connect_input: OK handle=1 port=14:0"));

  // A port the backend does not know fails with the backend's own text, and no OK line may be
  // logged for it.
  const auto missing = svc->connect_input("99:0");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "port not found: 99:0");
  EXPECT_FALSE(log.has("[engine] connect_input: OK handle=2 port=99:0"));
}

TEST_F(FacadeTest, RacingConnectsOpenOneBackendConnection) {
  // The delay keeps the first connect in progress while the other threads arrive. Without it one
  // thread could finish before the next starts, and the test would only repeat the plain
  // idempotent case.
  mem->connect_delay_ms = 20;
  std::vector<std::thread> threads;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] { ok += svc->connect_input("20:0").ok() ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  // All four callers see success although one backend connection serves them: the losers of the
  // race get the winner's result, not an error.
  EXPECT_EQ(ok.load(), 4);
  EXPECT_EQ(mem->input_connects(), 1);
  EXPECT_EQ(mem->open_inputs(), 1u);
  EXPECT_EQ(svc->capture_threads(), 1u);
}

TEST_F(FacadeTest, DisconnectInputStopsCaptureAndClosesTheConnection) {
  // Not connected: succeeds without asking the backend.
  ASSERT_TRUE(svc->disconnect_input("14:0"));
  EXPECT_EQ(mem->input_disconnects(), 0);

  ASSERT_TRUE(svc->connect_input("14:0"));
  capture("14:0", {kNoteOn}, 1);
  ASSERT_TRUE(svc->disconnect_input("14:0"));
  EXPECT_EQ(mem->input_disconnects(), 1);
  // A result of 0 means that no open connection took the message, so the backend side is closed
  // too.
  EXPECT_EQ(mem->inject("14:0", kNoteOff), 0);
  EXPECT_TRUE(eventually([&] { return svc->capture_threads() == 0; }));
  // Disconnecting does not touch the history; the event captured before it is still there.
  EXPECT_EQ(svc->last_events(0, 50).size(), 1u);
  // Reconnecting works and starts a new thread.
  ASSERT_TRUE(svc->connect_input("14:0"));
  // The awaited total is 2 because numbering goes on across the reconnect.
  capture("14:0", {kNoteOff}, 2);
  EXPECT_EQ(svc->capture_threads(), 1u);
}

TEST_F(FacadeTest, SessionMissingIsReported) {
  ASSERT_TRUE(svc->connect_input("14:0"));
  // Removes the sessions behind the facade's back, leaving a port that counts as connected but has
  // no session. Disconnecting must report this instead of succeeding quietly as it does for a port
  // that was not connected.
  svc->with_engine([](Engine& e) { e.sessions.clear(); });
  const auto r = svc->disconnect_input("14:0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "session missing for 14:0");
}

TEST_F(FacadeTest, OutputsConnectOnceAndDisconnectQuietly) {
  ASSERT_TRUE(svc->connect_output("30:0"));
  ASSERT_TRUE(svc->connect_output("30:0"));
  EXPECT_EQ(mem->output_connects(), 1);
  ASSERT_TRUE(svc->disconnect_output("30:0"));
  // Disconnecting an output that is no longer connected succeeds without a backend call, hence the
  // single disconnect counted below.
  ASSERT_TRUE(svc->disconnect_output("30:0"));
  EXPECT_EQ(mem->output_disconnects(), 1);
  const auto r = svc->connect_output("31:0");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "port not found: 31:0");
  // The failed connect must leave no entry behind, or a later connect would take the port for
  // connected and panic would count it as a target.
  EXPECT_TRUE(svc->with_engine([](Engine& e) { return e.outputs.empty(); }));
}

TEST_F(FacadeTest, CapturedEventsBecomeEventDtos) {
  ASSERT_TRUE(svc->connect_input("14:0"));
  // One message of each shape: a channel message with a note, a system message without a channel,
  // and a control change whose first data byte is a controller number, not a note.
  capture("14:0", {kNoteOn, {0xF8}, {0xB1, 0x07, 0x64}}, 3);
  const auto events = svc->last_events(0, 50);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].seq, 1u);
  EXPECT_EQ(events[0].source, "14:0");
  EXPECT_EQ(eventKindName(events[0].kind), "note_on");
  // The field is an optional, so channel 0 is a present value and differs from the empty one that
  // the realtime message has.
  EXPECT_EQ(events[0].channel, 0);
  EXPECT_EQ(events[0].note, 60);
  EXPECT_EQ(events[0].velocity, 100);
  EXPECT_EQ(events[0].raw, kNoteOn);
  EXPECT_EQ(events[0].destination, "");
  EXPECT_EQ(eventKindName(events[1].kind), "system_realtime");
  EXPECT_FALSE(events[1].channel || events[1].note || events[1].velocity);
  EXPECT_EQ(eventKindName(events[2].kind), "control_change");
  // The channel is the low four bits of the status byte: 0xB1 gives 1.
  EXPECT_EQ(events[2].channel, 1);
  EXPECT_FALSE(events[2].note);
  // The pair is channel 0 and note 60, the one note still held. The note-off that follows empties
  // the list.
  EXPECT_EQ(svc->active_notes(), (std::vector<NoteDto>{{0, 60}}));
  capture("14:0", {kNoteOff}, 4);
  EXPECT_TRUE(svc->active_notes().empty());
}

// Calls event_dto() directly, so it needs neither a service nor the fixture.
TEST(EventDtoTest, DeltaInMillisecondsAndKindsOfEveryClass) {
  EngineEvent ev;
  ev.seq = 9;
  ev.source = "20:0";
  ev.event = Note{3, 64, 0, false};  // note-on with velocity 0 is a note-off
  // The record holds nanoseconds and the DTO milliseconds: 2500000 / 1000000 = 2.5.
  ev.delta_ns = 2500000;
  const EventDto dto = event_dto(ev);
  EXPECT_EQ(eventKindName(dto.kind), "note_off");
  EXPECT_DOUBLE_EQ(dto.delta_ms, 2.5);
  // The raw bytes are encoded from the event: 0x80 plus channel 3 is 0x83, and note 64 is 0x40.
  EXPECT_EQ(dto.raw, (Bytes{0x83, 0x40, 0x00}));
  EXPECT_EQ(dto.velocity, 0);

  // `channel` says only whether a channel must be present, not which one. `note` is compared as an
  // optional, so an expected empty value is checked too. The two aftertouch rows show that the
  // first data byte becomes the note and that empty data gives none.
  struct Case {
    MIDIEvent event;
    const char* kind;
    bool channel;
    std::optional<uint8_t> note;
  };
  const Case cases[] = {
      {PolyAftertouch{2, {60, 10}}, "poly_aftertouch", true, 60},
      {PolyAftertouch{2, {}}, "poly_aftertouch", true, std::nullopt},
      {ChannelPressure{2, 5}, "channel_pressure", true, std::nullopt},
      {ProgramChange{2, 5}, "program_change", true, std::nullopt},
      {PitchBend{2, 8192}, "pitch_bend", true, std::nullopt},
      {SystemCommon{0xF2, {0, 16}}, "system_common", false, std::nullopt},
      {SysEx{{0xF0, 0x7E, 0xF7}}, "sysex", false, std::nullopt},
  };
  for (const Case& c : cases) {
    ev.event = c.event;
    const EventDto d = event_dto(ev);
    EXPECT_EQ(eventKindName(d.kind), c.kind);
    EXPECT_EQ(d.channel.has_value(), c.channel) << c.kind;
    EXPECT_EQ(d.note, c.note) << c.kind;
    EXPECT_FALSE(d.velocity) << c.kind;
    EXPECT_EQ(d.raw, MIDIEvent::encode(c.event));
  }
}

TEST_F(FacadeTest, HistoryKeepsTheNewestEvents) {
  ASSERT_TRUE(svc->connect_input("14:0"));
  // The excess of 976 means that events 1 to 976 are pushed out and 977 is the oldest one kept,
  // whatever the capacity is.
  const size_t total = kHistoryCapacity + 976;
  // In steps the ingest channel holds without dropping.
  for (size_t i = 0; i < total; ++i) {
    // The remainder keeps the note within 0 to 127, the range of a MIDI data byte.
    ASSERT_EQ(mem->inject("14:0", {0x90, static_cast<uint8_t>(i % 128), 1}), 1);
    if ((i + 1) % 1000 == 0 || i + 1 == total) {
      ASSERT_TRUE(eventually([&] { return recorded() >= i + 1; })) << recorded();
    }
  }
  const auto first = svc->last_events(0, 50);
  ASSERT_EQ(first.size(), 50u);
  // total - capacity + 1 is 977, and the fiftieth event from there is 1026.
  EXPECT_EQ(first.front().seq, total - kHistoryCapacity + 1);
  EXPECT_EQ(first.back().seq, total - kHistoryCapacity + 50);
  // `since` is exclusive: asking after total - 10 returns total - 9 up to total, ten events,
  // although the limit would allow 50.
  const auto tail = svc->last_events(total - 10, 50);
  ASSERT_EQ(tail.size(), 10u);
  EXPECT_EQ(tail.front().seq, total - 9);
  EXPECT_EQ(tail.back().seq, total);
  // A `since` that falls before the oldest kept event starts at the oldest.
  EXPECT_EQ(svc->last_events(5, 1).front().seq, total - kHistoryCapacity + 1);
  EXPECT_TRUE(svc->last_events(total, 50).empty());
  // A `since` beyond the newest event gives an empty list; a subtraction that wrapped around would
  // show up here.
  EXPECT_TRUE(svc->last_events(total + 3000, 50).empty());
  EXPECT_TRUE(svc->last_events(0, 0).empty());
  EXPECT_EQ(svc->last_events(0, total).size(), kHistoryCapacity);
  // The statistics count what was captured, including the events that the history no longer holds.
  EXPECT_EQ(svc->stats().total, total);
}

TEST_F(FacadeTest, ClearEventsResetsStatsButNotNumbering) {
  ASSERT_TRUE(svc->connect_input("14:0"));
  capture("14:0", {kNoteOn, {0xF8}, {0xF8}}, 3);
  StatsDto s = svc->stats();
  EXPECT_EQ(s.total, 3u);
  EXPECT_EQ(s.active_notes, 1u);
  EXPECT_EQ(s.kinds, (std::vector<KindCountDto>{{"note_on", 1}, {"system_realtime", 2}}));

  // Returns how many events were removed, so the repeated call below returns 0.
  EXPECT_EQ(svc->clear_events(), 3u);
  s = svc->stats();
  EXPECT_EQ(s.total, 0u);
  EXPECT_EQ(s.dropped, 0u);
  EXPECT_TRUE(s.kinds.empty());
  EXPECT_TRUE(svc->last_events(0, 50).empty());
  EXPECT_EQ(svc->clear_events(), 0u);

  // Three events were cleared, yet the next one is number 4. A client that remembers the last
  // number it saw can keep polling with it across a clear.
  capture("14:0", {kNoteOff}, 4);
  const auto ev = svc->last_events(0, 50);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].seq, 4u);
  EXPECT_EQ(ev[0].delta_ms, 0.0);  // the port's last time was forgotten
}

TEST_F(FacadeTest, StatsAddUpPortsAndSortKindsByName) {
  ASSERT_TRUE(svc->connect_input("14:0"));
  ASSERT_TRUE(svc->connect_input("20:0"));
  capture("14:0", {{0xF0, 0x01, 0xF7}, {0xE0, 0, 64}}, 2);
  // The awaited 5 is cumulative: two events from the first port and three from this one.
  capture("20:0", {{0xC0, 1}, {0xE0, 0, 64}, kNoteOn}, 5);
  const StatsDto s = svc->stats();
  EXPECT_EQ(s.total, 5u);
  // Both ports sent one pitch bend, and the counts are merged into 2. The order is alphabetical,
  // not that of arrival, where the sysex came first.
  EXPECT_EQ(s.kinds, (std::vector<KindCountDto>{
                         {"note_on", 1}, {"pitch_bend", 2}, {"program_change", 1}, {"sysex", 1}}));
}

TEST_F(FacadeTest, OverflowIsCountedAsDroppedAndEveryMessageIsAccountedFor) {
  ASSERT_TRUE(svc->connect_input("14:0"));
  constexpr int kMessages = 20000;
  // With the engine locked the capture thread cannot drain more than one
  // batch, so the ingest channel overflows.
  svc->with_engine([&](Engine&) {
    // The results are not checked, because a message that finds the channel full is expected here.
    for (int i = 0; i < kMessages; ++i) mem->inject("14:0", {0xF8});
    return 0;
  });
  // The wait is for the sum: a message ends up either recorded or dropped, so the two counts must
  // meet at 20000, however the threads were scheduled.
  ASSERT_TRUE(eventually([&] {
    const StatsDto s = svc->stats();
    return s.total + s.dropped == kMessages;
  }));
  const StatsDto s = svc->stats();
  // The ring keeps at most 4096 messages while the engine is locked; what
  // the thread drained before it blocked comes on top.
  EXPECT_GT(s.dropped, 0u);
  // The call returns what the history held, which is capped at its capacity, while the total may
  // be larger.
  EXPECT_EQ(svc->clear_events(), std::min<uint64_t>(s.total, kHistoryCapacity));
  EXPECT_EQ(svc->stats().dropped, 0u);
}

TEST_F(FacadeTest, InputOverrunsOfTheBackendAreCountedAsDropped) {
  // The backend's overrun figure is a running total, not a change since the last look.
  mem->overruns = 7;
  EXPECT_EQ(svc->stats().dropped, 7u);
  EXPECT_EQ(svc->stats().dropped, 7u);  // counted once
  svc->clear_events();
  EXPECT_EQ(svc->stats().dropped, 0u);
  // Clearing took 7 as the new starting point, so a running total of 10 shows as 10 - 7 = 3
  // dropped.
  mem->overruns = 10;
  EXPECT_EQ(svc->stats().dropped, 3u);
}

// Every message keeps its own arrival time: two messages 1 ms apart are 1 ms
// apart in the record even when one batch carries both.
TEST_F(FacadeTest, EventsKeepTheirOwnTimesWithinOneBatch) {
  ASSERT_TRUE(svc->connect_input("14:0"));
  const Nanos t0 = 1700000000000000000;
  svc->with_engine([&](Engine&) {  // the capture thread waits: one batch
    // The arrival times are given explicitly, so the expected gaps do not depend on how fast the
    // test runs.
    mem->inject_at("14:0", kNoteOn, t0);
    mem->inject_at("14:0", kNoteOff, t0 + 1000000);
    mem->inject_at("14:0", {0xF0, 0x01, 0xF7, 0xF8}, t0 + 3500000);  // two events, one time
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return recorded() >= 4; }));
  const auto events = svc->last_events(0, 50);
  ASSERT_EQ(events.size(), 4u);
  EXPECT_EQ(events[0].delta_ms, 0.0);
  EXPECT_EQ(events[1].delta_ms, 1.0);
  // The gap is measured from the event before it: 3.5 ms - 1.0 ms = 2.5 ms. The realtime message
  // from the same injection shares its time and so gets 0. These values are exact in binary, which
  // allows a plain comparison of doubles.
  EXPECT_EQ(events[2].delta_ms, 2.5);
  EXPECT_EQ(events[3].delta_ms, 0.0);
  svc->with_engine([&](Engine& e) {
    EXPECT_EQ(e.history[1].timestamp_ns, t0 + 1000000);
    EXPECT_EQ(e.history[3].timestamp_ns, t0 + 3500000);
    return 0;
  });
}

// A run offered while the engine is free is recorded before offer() returns,
// with no thread hand-off, up to what a gathering backend reads at once at a
// few thousand messages a second; a busy engine leaves it to the capture
// thread.
TEST_F(FacadeTest, OfferedRunsAreRecordedDirectlyOrByTheCaptureThread) {
  ASSERT_TRUE(svc->connect_input("14:0"));
  ASSERT_EQ(mem->offer("14:0", {{kNoteOn, 1}, {kNoteOff, 2}}), 1);
  // Read at once, without eventually(): the run must already be recorded when offer() returns.
  EXPECT_EQ(recorded(), 2u);
  std::vector<RawMessage> gathered;
  for (int i = 0; i < 64; ++i) gathered.push_back({{0xB0, 0x07, static_cast<uint8_t>(i)}, 3});
  ASSERT_EQ(mem->offer("14:0", gathered), 1);
  // 2 earlier events and 64 gathered ones. The whole run is recorded in the caller, again with no
  // waiting.
  EXPECT_EQ(recorded(), 66u);
  // Holding the lock keeps offer() from recording directly. The message must be left for the
  // capture thread, so this time the test has to wait for the count.
  svc->with_engine([&](Engine&) {
    mem->offer("14:0", {{{0xF8}, 4}});
    return 0;
  });
  ASSERT_TRUE(eventually([&] { return recorded() == 67; }));
  EXPECT_EQ(eventKindName(svc->last_events(0, 100).back().kind), "system_realtime");
}

// What the input handed over before a disconnect is recorded, whether the
// capture thread or the disconnect gets the lock first; nothing after it.
TEST_F(FacadeTest, DisconnectRecordsEverythingTheInputHandedOver) {
  ASSERT_TRUE(svc->connect_input("14:0"));
  std::thread disconnecting;
  svc->with_engine([&](Engine&) {
    for (int i = 0; i < 100; ++i) mem->inject("14:0", {0xB0, 0x07, static_cast<uint8_t>(i)});
    // Started while the lock is held, so that the disconnect and the capture thread both wait for
    // it and either may get it first.
    disconnecting = std::thread([&] { EXPECT_TRUE(svc->disconnect_input("14:0")); });
    // Gives the new thread time to reach the lock before it is released.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return 0;
  });
  // The join must come after with_engine() has returned. The disconnect needs the lock, so joining
  // inside the callback would wait forever.
  disconnecting.join();
  EXPECT_EQ(recorded(), 100u);
  EXPECT_EQ(mem->inject("14:0", kNoteOn), 0);
  EXPECT_EQ(svc->capture_threads(), 0u);  // joined by the disconnect
  const auto events = svc->last_events(0, 200);
  ASSERT_EQ(events.size(), 100u);
  // The last byte of each message is its index, so this checks the order as well as the count.
  for (size_t i = 0; i < events.size(); ++i) EXPECT_EQ(events[i].raw[2], i);
}

TEST_F(FacadeTest, ShutdownJoinsEveryThreadAndTheEngineStaysUsable) {
  ASSERT_TRUE(svc->connect_input("14:0"));
  ASSERT_TRUE(svc->connect_input("20:0"));
  EXPECT_EQ(svc->capture_threads(), 2u);
  // Shutdown closes both inputs at the backend, joins their threads and shuts the backend down
  // once.
  svc->shutdown();
  EXPECT_EQ(svc->capture_threads(), 0u);
  EXPECT_EQ(mem->input_disconnects(), 2);
  EXPECT_EQ(mem->shutdowns(), 1);
  EXPECT_EQ(mem->open_inputs(), 0u);
  // A connect after shutdown must open a new connection and a new thread, so shutdown may leave no
  // port marked as connected.
  ASSERT_TRUE(svc->connect_input("14:0"));
  capture("14:0", {kNoteOn}, 1);
  EXPECT_EQ(svc->capture_threads(), 1u);
}

// ---- Routes.

TEST_F(FacadeTest, RouteIdsCountAcrossRemovals) {
  auto r1 = svc->add_route("14:0", "30:0", 0, {});
  auto r2 = svc->add_route("20:0", "30:0", 0, {});
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1.value(), "route-1");
  EXPECT_EQ(r2.value(), "route-2");
  ASSERT_TRUE(svc->remove_route("route-1"));
  ASSERT_TRUE(svc->remove_route("route-2"));
  // The number comes from a counter, not from the size of the table. With both routes gone the
  // next id is still route-3, so an old id cannot come to mean a different route.
  EXPECT_EQ(svc->add_route("14:0", "30:0", 0, {}).value(), "route-3");
  const auto gone = svc->remove_route("route-1");
  ASSERT_FALSE(gone);
  EXPECT_EQ(gone.error(), "route not found: route-1");
}

// The backend may gather captured messages only while no enabled route
// forwards them.
TEST_F(FacadeTest, TheBackendKnowsWhetherAnEnabledRouteForwards) {
  EXPECT_EQ(mem->forwarding(), 0);
  const auto id = svc->add_route("14:0", "30:0", 0, {});
  ASSERT_TRUE(id);
  EXPECT_EQ(mem->forwarding(), 1);
  // A disabled route stays in the table but forwards nothing, so the backend must be told about
  // switching as well as about adding and removing.
  ASSERT_TRUE(svc->set_route_enabled(id.value(), false));
  EXPECT_EQ(mem->forwarding(), 0);
  // A loopback pair is not a route; creating one while the only route is off must leave the flag
  // at 0.
  ASSERT_TRUE(svc->create_loopback("QVR Loop 1"));
  EXPECT_EQ(mem->forwarding(), 0);
  ASSERT_TRUE(svc->set_route_enabled(id.value(), true));
  EXPECT_EQ(mem->forwarding(), 1);
  ASSERT_TRUE(svc->remove_route(id.value()));
  EXPECT_EQ(mem->forwarding(), 0);
}

TEST_F(FacadeTest, LoopbackGuardUsesNoRouteNumberButRouterLoopsDo) {
  const auto lb = svc->create_loopback("QVR Loop 1");
  ASSERT_TRUE(lb);
  const std::string in = lb.value().input, out = lb.value().output;
  // The loopback guard answers before a route number is taken, which is why the next accepted
  // route is still route-1. Its text uses an arrow sign, unlike the router's "->".
  const auto guarded = svc->add_route(in, out, 0, {});
  ASSERT_FALSE(guarded);
  EXPECT_EQ(guarded.error(),
            "loop detected: " + in + " \u2192 " + out + " (loopback pair is wired internally)");
  EXPECT_EQ(svc->add_route("14:0", "30:0", 0, {}).value(), "route-1");

  // A loop through other routes is the router's refusal; its number is used up
  // and the active table is unchanged.
  const auto loop = svc->add_route("30:0", "14:0", 0, {});
  ASSERT_FALSE(loop);
  EXPECT_EQ(loop.error().rfind("loop detected: ", 0), 0u);
  EXPECT_NE(loop.error().find(" -> "), std::string::npos);
  // The self-loop uses up route-3, so the route accepted at the end is route-4.
  const auto self = svc->add_route("20:0", "20:0", 0, {});
  EXPECT_EQ(self.error(), "loop detected: 20:0 -> 20:0 (Self-Loop)");
  EXPECT_EQ(svc->list_routes().size(), 1u);
  EXPECT_EQ(svc->add_route("20:0", "30:0", 0, {}).value(), "route-4");
}

TEST_F(FacadeTest, EnablingAGuardedRouteFails) {
  const auto lb = svc->create_loopback("L");
  ASSERT_TRUE(lb);
  // The pair is remembered in `loopbacks`; a route added before the pair
  // existed is checked again when it is enabled.
  svc->with_engine([&](Engine& e) {
    // Changes a copy of the router and puts it back, bypassing add_route() and its guard. The
    // route starts disabled, so it is the later enabling that has to be refused.
    Router r = e.pipeline.router();
    Route route{.id = "route-9",
                .source = lb.value().input,
                .target = lb.value().output,
                .filter = {},
                .transpose = 0,
                .enabled = false};
    EXPECT_TRUE(r.add(route));
    e.pipeline.set_router(r);
    return 0;
  });
  const auto r = svc->set_route_enabled("route-9", true);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().find("(loopback pair is wired internally)"), std::string::npos);
  // Switching off is allowed even for a guarded route, as it cannot close a loop.
  EXPECT_TRUE(svc->set_route_enabled("route-9", false));
  EXPECT_EQ(svc->set_route_enabled("route-77", true).error(), "route not found: route-77");
}

// A loopback pair carries what reaches its destination side out of its
// source side: src -> X plus X -> dest circles, and so does a longer way
// round. Removing the pair removes the link.
TEST_F(FacadeTest, LoopsThroughALoopbackPairAreRefused) {
  const auto lb = svc->create_loopback("QVR Loop 2");
  ASSERT_TRUE(lb);
  const std::string src = lb.value().input, dest = lb.value().output;
  ASSERT_TRUE(svc->add_route(src, "14:0", 0, {}));
  // Together with src -> 14:0 and the pair's own link dest -> src, this route would complete 14:0
  // -> dest -> src -> 14:0.
  const auto two_hop = svc->add_route("14:0", dest, 0, {});
  ASSERT_FALSE(two_hop);
  EXPECT_EQ(two_hop.error().rfind("loop detected: ", 0), 0u) << two_hop.error();
  // The refusal has to name each port on the circle, so that the user can see which routes take
  // part.
  for (const std::string& port : {src, dest, std::string("14:0")}) {
    EXPECT_NE(two_hop.error().find(port), std::string::npos) << two_hop.error();
  }
  ASSERT_TRUE(svc->add_route("14:0", "30:0", 0, {}));
  // The circle is now src -> 14:0 -> 30:0 -> dest and through the pair back to src.
  EXPECT_FALSE(svc->add_route("30:0", dest, 0, {}));  // three hops
  // The other way round: with 14:0 -> dest in place, src -> 14:0 is refused.
  ASSERT_TRUE(svc->remove_route("route-1"));
  ASSERT_TRUE(svc->add_route("14:0", dest, 0, {}));  // no loop without src -> 14:0
  // The same circle closed from the other end: detection must not depend on which route was added
  // first.
  const auto back = svc->add_route(src, "14:0", 0, {});
  ASSERT_FALSE(back);
  // Without the pair nothing links dest to src, so the route refused just above is accepted.
  ASSERT_TRUE(svc->remove_loopback(src));
  EXPECT_TRUE(svc->add_route(src, "14:0", 0, {}));
}

TEST_F(FacadeTest, TheEnginesOwnCapturePortIsNoRouteTarget) {
  // Names the port on which the engine itself receives. A route to it would feed the engine its
  // own output.
  mem->set_capture_port("128:0");
  const auto r = svc->add_route("14:0", "128:0", 0, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "loop detected: 14:0 -> 128:0 (capture port)");
  EXPECT_TRUE(svc->list_routes().empty());
  EXPECT_EQ(svc->add_route("14:0", "30:0", 0, {}).value(), "route-1");  // no number used up
}

TEST_F(FacadeTest, RouteListShowsChannelsSortedAndTransposeWidened) {
  // The channels are given unsorted and with 3 twice; the list shows each once in ascending order,
  // {0, 3, 9}.
  ASSERT_TRUE(svc->add_route("14:0", "30:0", -12, {9, 0, 3, 3}));
  ASSERT_TRUE(svc->add_route("20:0", "30:0", 0, {}));
  ASSERT_TRUE(svc->set_route_enabled("route-2", false));
  const auto routes = svc->list_routes();
  ASSERT_EQ(routes.size(), 2u);
  EXPECT_EQ(routes[0], (RouteDto{"route-1", "14:0", "30:0", true, -12, {0, 3, 9}}));
  EXPECT_EQ(routes[1], (RouteDto{"route-2", "20:0", "30:0", false, 0, {}}));

  // Changing the transpose keeps the id, so clients can go on using it.
  ASSERT_TRUE(svc->set_route_transpose("route-1", 7));
  const auto moved = svc->list_routes();
  EXPECT_EQ(moved[1].id, "route-1");  // an update moves the route to the end
  EXPECT_EQ(moved[1].transpose, 7);
  EXPECT_EQ(svc->set_route_transpose("route-5", 1).error(), "route not found: route-5");
}

TEST_F(FacadeTest, CapturedNotesAreRoutedTransposedUnderTheChannelFilter) {
  ASSERT_TRUE(svc->add_route("14:0", "30:0", 12, {0}));
  ASSERT_TRUE(svc->connect_input("14:0"));
  // Four messages in, three out. The second is on channel 1 and the filter passes only channel 0.
  // The realtime byte has no channel and passes. All four are recorded, since the filter applies
  // to forwarding and not to the history.
  capture("14:0", {kNoteOn, {0x91, 0x3C, 0x64}, {0x90, 0x78, 0x64}, {0xF8}}, 4);
  const auto sent = mem->sent();
  ASSERT_EQ(sent.size(), 3u);
  // 12 semitones up: 0x3C (60) becomes 0x48 (72).
  EXPECT_EQ(sent[0], (MemoryBackend::Sent{"30:0", {0x90, 0x48, 0x64}}));
  // The note wraps within seven bits: 0x78 is 120, 120 + 12 = 132, and 132 - 128 = 4.
  EXPECT_EQ(sent[1], (MemoryBackend::Sent{"30:0", {0x90, 0x04, 0x64}}));
  EXPECT_EQ(sent[2], (MemoryBackend::Sent{"30:0", {0xF8}}));
  // A failing routed send is skipped; capture goes on.
  mem->fail_send = true;
  capture("14:0", {kNoteOff}, 4);
  EXPECT_EQ(mem->sent().size(), 3u);
}

// ---- Sending and panic.

TEST_F(FacadeTest, SendRecordsEveryDecodedMessage) {
  // Three messages in seven bytes. The pair 0x3E 0x50 has no status byte of its own and reuses
  // 0x90 (running status), so it is a second note-on.
  const Bytes three = {0x90, 0x3C, 0x64, 0x3E, 0x50, 0xC0, 0x05};
  ASSERT_TRUE(svc->send("30:0", three));
  const auto sent = mem->sent();
  // The backend gets the buffer in one piece, exactly as passed in; it is split only for the
  // history.
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].bytes, three);
  const auto ev = svc->last_events(0, 50);
  ASSERT_EQ(ev.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(ev[i].seq, i + 1);
    EXPECT_EQ(ev[i].source, "MIDI Velmora");
    EXPECT_EQ(ev[i].destination, "30:0");
    EXPECT_EQ(ev[i].delta_ms, 0.0);
  }
  EXPECT_EQ(eventKindName(ev[2].kind), "program_change");
  EXPECT_EQ(svc->stats().total, 0u);         // not counted
  EXPECT_TRUE(svc->active_notes().empty());  // not tracked as input notes
  // Notes 60 and 62 are now held on 30:0. They are kept per target port so that panic can release
  // them there.
  EXPECT_EQ(svc->with_engine([](Engine& e) { return e.sent_notes["30:0"].size(); }), 2u);
}

TEST_F(FacadeTest, FailedSendIsLoggedAndRecordsNothing) {
  const auto r = svc->send("31:0", kNoteOn);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "port not found: 31:0");
  EXPECT_TRUE(log.has("[engine] send FAILED port=\"31:0\": port not found: 31:0"));
  // The second way to fail: the port exists but the backend cannot send. In both cases the error
  // must return before anything is recorded.
  mem->fail_send = true;
  EXPECT_EQ(svc->send("30:0", kNoteOn).error(),
            "backend error: could not send encoded ALSA message");
  EXPECT_TRUE(svc->last_events(0, 50).empty());
  // Not even an empty entry may remain for the port, because panic takes its targets from the
  // ports sent to.
  EXPECT_TRUE(svc->with_engine([](Engine& e) { return e.sent_notes.empty(); }));
}

TEST_F(FacadeTest, PanicWithNothingConnected) {
  // With no targets there is nothing to send, but the log line is still written. Its figures are
  // messages sent, messages attempted and ports.
  EXPECT_EQ(svc->panic(false), 0u);
  EXPECT_TRUE(log.has("[engine] panic: 0/0 messages sent to 0 ports"));
  EXPECT_TRUE(mem->sent().empty());
}

TEST_F(FacadeTest, PanicReleasesSentNotesAndSilencesEveryTarget) {
  ASSERT_TRUE(svc->connect_output("30:0"));
  ASSERT_TRUE(svc->send("14:0", {0x91, 0x40, 0x64}));  // held on 14:0 (sent)
  ASSERT_TRUE(svc->connect_input("20:0"));
  // The awaited total is 2 because the send above took sequence number 1.
  capture("20:0", {kNoteOn}, 2);  // held on an input
  mem->clear_sent();

  // Each of the two targets gets 33 messages: the release of the note held on the input, then
  // controllers 0x7B (all notes off) and 0x78 (all sound off) on 16 channels each. The extra one
  // is the release of the note sent to 14:0. The input port 20:0 is no target.
  EXPECT_EQ(svc->panic(true), 2u * 33u + 1u);
  const auto sent = mem->sent();
  ASSERT_EQ(sent.size(), 67u);
  // Targets in byte order: 14:0 first, with its own release before the base.
  EXPECT_EQ(sent[0], (MemoryBackend::Sent{"14:0", {0x81, 0x40, 0x00}}));
  EXPECT_EQ(sent[1], (MemoryBackend::Sent{"14:0", {0x80, 0x3C, 0x00}}));
  EXPECT_EQ(sent[2], (MemoryBackend::Sent{"14:0", {0xB0, 0x7B, 0x00}}));
  // 14:0 starts with two releases, so 0x7B fills places 2 to 17 and 0x78 places 18 to 33. 30:0 has
  // one release at 34 and ends at 66.
  EXPECT_EQ(sent[18], (MemoryBackend::Sent{"14:0", {0xB0, 0x78, 0x00}}));
  EXPECT_EQ(sent[33], (MemoryBackend::Sent{"14:0", {0xBF, 0x78, 0x00}}));
  EXPECT_EQ(sent[34], (MemoryBackend::Sent{"30:0", {0x80, 0x3C, 0x00}}));
  EXPECT_EQ(sent[66], (MemoryBackend::Sent{"30:0", {0xBF, 0x78, 0x00}}));
  EXPECT_TRUE(log.has("[engine] panic: 67/67 messages sent to 2 ports"));
  EXPECT_TRUE(svc->active_notes().empty());

  // Everything released: the next panic still silences the port sent to and
  // the connected output, and failures count as attempts only.
  mem->clear_sent();
  // One target fails from here on. Panic must still go through all 64 messages, returning the 32
  // that went out.
  mem->fail_sends_to("30:0");
  EXPECT_EQ(svc->panic(false), 32u);
  EXPECT_TRUE(log.has("[engine] panic: 32/64 messages sent to 2 ports"));
}

TEST_F(FacadeTest, PanicReachesPortsSentToAndRouteTargetsWithNoNoteHeld) {
  // A note played and released on 14:0 (as a keyboard does), and a route to
  // 30:0 that forwarded nothing yet; no output connected.
  ASSERT_TRUE(svc->send("14:0", kNoteOn));
  ASSERT_TRUE(svc->send("14:0", kNoteOff));
  ASSERT_TRUE(svc->add_route("20:0", "30:0", 0, {}));
  mem->clear_sent();

  // 2 ports x 16 channels x 2 controllers. No note is held, so there are no single releases; the
  // released port and the idle route target are silenced all the same.
  EXPECT_EQ(svc->panic(false), 64u);
  EXPECT_TRUE(log.has("[engine] panic: 64/64 messages sent to 2 ports"));
  const auto sent = mem->sent();
  ASSERT_EQ(sent.size(), 64u);
  for (size_t i = 0; i < sent.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(sent[i].port, i < 32 ? "14:0" : "30:0");
    const auto channel = static_cast<uint8_t>(i % 16);
    // Within a port the first 16 messages carry 0x7B and the next 16 carry 0x78. Message 50 goes
    // to 30:0; 50 % 32 = 18 makes it 0x78, and 50 % 16 = 2 is its channel.
    const uint8_t controller = i % 32 < 16 ? 0x7B : 0x78;
    EXPECT_EQ(sent[i].bytes, (Bytes{static_cast<uint8_t>(0xB0 | channel), controller, 0x00}));
  }
  // A refused route adds no target.
  mem->clear_sent();
  ASSERT_FALSE(svc->add_route("40:0", "40:0", 0, {}));
  EXPECT_EQ(svc->panic(false), 64u);
}

// ---- Virtual sources and loopbacks.

TEST_F(FacadeTest, PublishAndLoopbackLogLines) {
  // The quotes in the name check that the log writes names as they are, without escaping.
  const auto id = svc->publish_source("Out \"A\"");
  ASSERT_TRUE(id);
  EXPECT_TRUE(log.has("[engine] source published 'Out \"A\"' id=\"" + id.value() + "\""));
  ASSERT_TRUE(svc->unpublish_source(id.value()));
  EXPECT_TRUE(log.has("[engine] source unpublished '" + id.value() + "'"));
  EXPECT_EQ(svc->unpublish_source(id.value()).error(), "port not found: " + id.value());

  // The length is given explicitly, because a string built from the literal alone would end at the
  // null byte.
  EXPECT_EQ(svc->publish_source(std::string("a\0b", 3)).error(),
            "backend error: port_name must not contain null bytes");
  // The log line carries the null byte too, so the expected text is put together in pieces around
  // it.
  EXPECT_TRUE(log.has(std::string("[engine] publish_source FAILED 'a") + '\0' +
                      "b': backend error: port_name must not contain null bytes"));

  const auto lb = svc->create_loopback("QVR Loop 1");
  ASSERT_TRUE(lb);
  EXPECT_TRUE(log.has("[engine] loopback created 'QVR Loop 1' rx=\"" + lb.value().input +
                      "\" tx=\"" + lb.value().output + "\""));
  EXPECT_EQ(svc->create_loopback(std::string("x\0", 2)).error(),
            "backend error: port_name must not contain null bytes");
  EXPECT_EQ(svc->remove_loopback("1:1").error(), "no loopback with input 1:1");
  // Removing the pair must also make the engine forget it: the second removal fails, and the guard
  // no longer refuses a route between its two ports.
  ASSERT_TRUE(svc->remove_loopback(lb.value().input));
  EXPECT_EQ(svc->remove_loopback(lb.value().input).error(),
            "no loopback with input " + lb.value().input);
  // Without the pair the guard lets the route through.
  EXPECT_TRUE(svc->add_route(lb.value().input, lb.value().output, 0, {}));
}

}  // namespace
}  // namespace qvr

namespace qvr {
namespace {

// Calls from several threads through the dispatch path while two capture
// threads record and route injected traffic (the ThreadSanitizer build runs
// this too).
TEST_F(FacadeTest, ConcurrentCallsWhileCapturing) {
  ASSERT_TRUE(svc->connect_input("14:0"));
  ASSERT_TRUE(svc->connect_input("20:0"));
  ASSERT_TRUE(svc->add_route("14:0", "30:0", 12, {}));
  std::atomic<bool> done{false};
  std::thread feeder([&] {
    for (int i = 0; i < 3000; ++i) {
      mem->inject(i % 2 ? "14:0" : "20:0", {0x90, static_cast<uint8_t>(i % 128), 1});
      // The short pauses let the capture threads keep up. The check for 0 dropped messages at the
      // end relies on the ingest channels not filling.
      if (i % 100 == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    done = true;
  });
  std::vector<std::thread> callers;
  std::atomic<int> bad{0};
  for (int t = 0; t < 4; ++t) {
    // `t` is captured by value, since the loop variable changes while the threads run; the rest is
    // shared by reference.
    callers.emplace_back([&, t] {
      uint64_t last = 0;
      while (!done) {
        // Each caller follows the history with its own `last`, the way a polling client does.
        // Numbers must rise from one call to the next as well as within one list.
        for (const EventDto& e : svc->last_events(last, 50)) {
          if (e.seq <= last) ++bad;  // ascending, never repeated
          last = e.seq;
        }
        (void)svc->stats();
        (void)svc->active_notes();
        // These sends enter the history and take sequence numbers, but the statistics leave them
        // out, so the total awaited below stays exactly 3000.
        if (t == 0) (void)svc->send("30:0", {0xB0, 0x07, 0x40});
        if (t == 1) {
          // The route is limited to channel 1 while the injected notes are on channel 0, so it
          // changes the table under load without forwarding any of them.
          auto id = svc->add_route("20:0", "30:0", 0, {1});
          if (id) (void)svc->remove_route(id.value());
        }
        if (t == 2) (void)svc->list_routes();
      }
    });
  }
  feeder.join();
  for (auto& c : callers) c.join();
  // The feeder has finished injecting, but the capture threads may still be recording the last
  // batch.
  ASSERT_TRUE(eventually([&] { return svc->stats().total == 3000; }));
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(svc->stats().dropped, 0u);
  ASSERT_TRUE(svc->disconnect_input("14:0"));
  ASSERT_TRUE(svc->disconnect_input("20:0"));
  EXPECT_TRUE(eventually([&] { return svc->capture_threads() == 0; }));
}

// ---- Notices.

// Whether `fd` is readable now; reads it empty when it is.
bool drain(int fd) {
  pollfd p{fd, POLLIN, 0};
  // A timeout of 0 only asks for the state now. Returning here keeps the read below from blocking
  // on an empty descriptor.
  if (::poll(&p, 1, 0) != 1) return false;
  uint64_t value = 0;
  // The descriptor holds a 64-bit counter. Reading it resets it to zero, so a second call returns
  // false until something is written again.
  return ::read(fd, &value, sizeof value) == static_cast<ssize_t>(sizeof value) && value > 0;
}

TEST_F(FacadeTest, EachKindOfChangeRaisesItsNoticeAndWakesTheDescriptorOnce) {
  const int fd = svc->notice_fd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ(svc->notice_fd(), fd);
  EXPECT_FALSE(drain(fd));
  // Nothing has changed yet, so neither the descriptor nor the bits may be set at the start.
  EXPECT_EQ(svc->take_notices(), 0u);
  ASSERT_TRUE(svc->connect_input("14:0"));
  ASSERT_TRUE(svc->take_notices() == 0u) << "connecting changes nothing a notice is for";

  struct Case {
    const char* what;
    std::function<void()> change;
    uint32_t bits;
  };
  // The rows run in order and build on each other: the captures wait for totals 1 and 2, the
  // switched-off route is the one added just before, and panic releases the note held since the
  // first row. A moved row would need new totals and ids.
  const std::vector<Case> cases = {
      {"a captured note", [&] { capture("14:0", {kNoteOn}, 1); }, kNoticeEvents | kNoticeNotes},
      {"a captured controller", [&] { capture("14:0", {{0xB0, 7, 1}}, 2); }, kNoticeEvents},
      {"a new port", [&] { mem->add_input_port({"40:0", "Pads", false}); }, kNoticePorts},
      {"a route added", [&] { ASSERT_TRUE(svc->add_route("14:0", "30:0", 0, {})); }, kNoticeRoutes},
      {"a route switched off", [&] { ASSERT_TRUE(svc->set_route_enabled("route-1", false)); },
       kNoticeRoutes},
      {"a refused route", [&] { ASSERT_FALSE(svc->remove_route("route-9")); }, 0u},
      {"a message sent", [&] { ASSERT_TRUE(svc->send("30:0", {0xC0, 5})); }, kNoticeEvents},
      {"the history cleared", [&] { svc->clear_events(); }, kNoticeEvents},
      {"a panic", [&] { (void)svc->panic(true); }, kNoticeNotes},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    c.change();
    // The descriptor wakes a waiter only when a bit was set; the refused removal changes nothing
    // and must stay silent.
    EXPECT_EQ(drain(fd), c.bits != 0);
    EXPECT_EQ(svc->take_notices(), c.bits);
    // Taking the notices clears them, so the same change is not reported twice.
    EXPECT_EQ(svc->take_notices(), 0u);
  }

  // Changes while bits are pending write nothing more: one wake takes them all.
  capture("14:0", {kNoteOff}, 4);
  mem->add_input_port({"41:0", "More", false});
  ASSERT_TRUE(svc->add_route("20:0", "30:0", 0, {}));
  EXPECT_TRUE(drain(fd));
  // Reading the descriptor does not take the bits: they are still pending here, although there is
  // nothing more to read.
  EXPECT_FALSE(drain(fd));
  // The note-off brings the events and notes bits, the new port the ports bit and the route the
  // routes bit.
  EXPECT_EQ(svc->take_notices(), kNoticeAll);
}

TEST_F(FacadeTest, AnInputWhoseConnectionAnotherProgramEndedIsDroppedAndConnectsAgain) {
  using Ids = std::vector<std::string>;
  ASSERT_TRUE(svc->connect_input("14:0"));
  ASSERT_TRUE(svc->connect_input("20:0"));
  capture("14:0", {kNoteOn}, 1);
  (void)svc->take_notices();

  ASSERT_EQ(mem->end_input_subscription("14:0"), 1u);
  // The ended connection is dropped when the engine next looks at its inputs, as this call does.
  EXPECT_EQ(svc->connected_inputs(), Ids{"20:0"});
  // Masked, because only the ports bit matters here and other bits may be set with it.
  EXPECT_EQ(svc->take_notices() & kNoticePorts, kNoticePorts);
  EXPECT_EQ(mem->input_disconnects(), 1);
  EXPECT_EQ(svc->last_events(0, 10).size(), 1u) << "what it captured before stays";
  EXPECT_EQ(mem->inject("14:0", kNoteOff), 0) << "the engine reads the port no more";
  EXPECT_TRUE(log.has("[engine] input 14:0: its connection was ended by another program"));

  // Connecting it again opens a new connection (not "already connected").
  const int connects = mem->input_connects();
  ASSERT_TRUE(svc->connect_input("14:0"));
  // Counted at the backend: a port still marked as connected would return success without a new
  // connection.
  EXPECT_EQ(mem->input_connects(), connects + 1);
  EXPECT_EQ(svc->connected_inputs(), (Ids{"14:0", "20:0"}));

  // Reported while the engine is busy (its lock held): the report does not
  // wait for the lock, and the next call that looks at the inputs drops it.
  svc->with_engine([&](Engine&) {
    // The report comes from another thread and is joined while the lock is held. If it waited for
    // the lock, this join would not return.
    std::thread reader([&] { EXPECT_EQ(mem->end_input_subscription("20:0"), 1u); });
    reader.join();
  });
  EXPECT_EQ(svc->connected_inputs(), Ids{"14:0"});
  EXPECT_EQ(mem->input_disconnects(), 2);
}

TEST_F(FacadeTest, ChangesBeforeTheDescriptorExistsMakeItReadable) {
  ASSERT_TRUE(svc->add_route("14:0", "30:0", 0, {}));
  // The descriptor is created only after the change. It must start out readable, or a client that
  // waits on it first would miss the pending routes bit.
  const int fd = svc->notice_fd();
  ASSERT_GE(fd, 0);
  EXPECT_TRUE(drain(fd));
  EXPECT_EQ(svc->take_notices(), kNoticeRoutes);
}

}  // namespace
}  // namespace qvr
