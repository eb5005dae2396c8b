// Router and loop check.
#include "engine/src/router.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qvr {
namespace {

// Builds small routing tables and checks which changes Router accepts, how it words a refusal, and
// what it sends for an event. Enabled routes and links are the edges of the graph that the loop
// check searches, while routing walks the table in order and uses only enabled routes from the
// source port. A refused add can leave the offending route in the table, so tests that go on with
// the old table make the risky change on a copy. Route takes transpose before enabled, the reverse
// of the helper's parameters.
Route route(std::string id, PortId src, PortId dst, bool enabled = true, int16_t transpose = 0,
            std::optional<std::set<uint8_t>> channels = std::nullopt) {
  return Route{std::move(id), std::move(src), std::move(dst), RouteFilter{std::move(channels)},
               transpose,     enabled};
}

// Gives "ok" for a success, so that error() is only called on a failure and an unexpected success
// shows up as a plain text mismatch.
std::string error_text(const RouterResult& r) {
  return r.ok() ? "ok" : r.error().display();
}

// Lists the ids in table order, which is also the order in which routes deliver.
std::vector<std::string> ids(const Router& r) {
  std::vector<std::string> out;
  for (const Route& x : r.routes()) out.push_back(x.id);
  return out;
}

TEST(RouterError, DisplayTexts) {
  EXPECT_EQ(RouterError::duplicate_id("route-3").display(), "duplicate route id: route-3");
  EXPECT_EQ(RouterError::loop("a -> b -> a").display(), "loop detected: a -> b -> a");
  EXPECT_EQ(RouterError::not_found("route-9").display(), "route not found: route-9");
}

// A route from a port to itself is refused even when disabled, unlike a longer cycle, which is
// refused only once all its routes are enabled.
TEST(Router, SelfLoopRefusedEnabledOrNot) {
  for (bool enabled : {true, false}) {
    Router r;
    const RouterResult res = r.add(route("route-1", "20:0", "20:0", enabled));
    ASSERT_FALSE(res.ok());
    EXPECT_EQ(res.error().kind, RouterError::Kind::Loop);
    EXPECT_EQ(res.error().display(), "loop detected: 20:0 -> 20:0 (Self-Loop)");
  }
}

TEST(Router, TwoRouteLoopRefused) {
  Router active;
  ASSERT_TRUE(active.add(route("route-1", "X", "Y")).ok());
  Router copy = active;  // the facade's copy-and-install step
  const RouterResult res = copy.add(route("route-2", "Y", "X"));
  ASSERT_FALSE(res.ok());
  const std::string text = res.error().display();
  // The text may start at either port, since the same cycle can be found from both ends.
  EXPECT_TRUE(text == "loop detected: X -> Y -> X" || text == "loop detected: Y -> X -> Y") << text;
  EXPECT_EQ(ids(active), std::vector<std::string>{"route-1"});
}

// A disabled route is no edge for the loop check, so a table may hold both directions between X
// and Y as long as one of them is off. Enabling is therefore a point where a cycle can appear and
// has to be checked.
TEST(Router, DisabledRouteTakesNoPartUntilEnabled) {
  Router r;
  ASSERT_TRUE(r.add(route("route-1", "X", "Y")).ok());
  ASSERT_TRUE(r.add(route("route-2", "Y", "X", false)).ok());
  ASSERT_TRUE(r.add(route("route-3", "A", "B", false)).ok());
  EXPECT_TRUE(r.check_loop().ok());
  Router copy = r;
  const RouterResult res = copy.set_enabled("route-2", true);
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error().kind, RouterError::Kind::Loop);
  // rfind with position 0 matches only at the start, which makes this a prefix test.
  EXPECT_EQ(res.error().display().rfind("loop detected: ", 0), 0u);
  EXPECT_TRUE(r.set_enabled("route-3", true).ok());
  // Disabling, or enabling an enabled route, never fails.
  EXPECT_TRUE(r.set_enabled("route-1", true).ok());
  // Takes the edge X -> Y out of the graph, which is what lets route-2 be enabled next.
  EXPECT_TRUE(r.set_enabled("route-1", false).ok());
  EXPECT_TRUE(r.set_enabled("route-2", true).ok());  // X->Y now disabled: no cycle
}

// The refused add leaves its route in the table, enabled. Setting it to enabled again changes
// nothing and succeeds without a search, while check_loop() still reports the cycle.
TEST(Router, EnablingAlreadyEnabledRouteInBrokenTableDoesNotCheck) {
  Router r;
  ASSERT_TRUE(r.add(route("route-1", "X", "Y")).ok());
  ASSERT_FALSE(r.add(route("route-2", "Y", "X")).ok());  // the table now holds a cycle
  EXPECT_TRUE(r.set_enabled("route-2", true).ok());
  EXPECT_FALSE(r.check_loop().ok());
}

TEST(Router, ThreeRouteCycleAndDiamond) {
  Router r;
  ASSERT_TRUE(r.add(route("route-1", "X", "Y")).ok());
  ASSERT_TRUE(r.add(route("route-2", "Y", "Z")).ok());
  // Copied before the failing add below, so both variants start from X -> Y -> Z. The extra route
  // X -> Z only gives a second way to Z, whereas Z -> X leads back.
  Router diamond = r;
  EXPECT_TRUE(diamond.add(route("route-3", "X", "Z")).ok());
  const RouterResult res = r.add(route("route-3", "Z", "X"));
  ASSERT_FALSE(res.ok());
  const std::string text = res.error().display();
  EXPECT_TRUE(text == "loop detected: X -> Y -> Z -> X" ||
              text == "loop detected: Y -> Z -> X -> Y" ||
              text == "loop detected: Z -> X -> Y -> Z")
      << text;
}

TEST(Router, LoopDescriptionStartsAtTheCyclePort) {
  // A path leads into the cycle: the description holds only the cycle.
  Router r;
  // A leads to B but cannot be reached from it, so it must not show up in the description.
  ASSERT_TRUE(r.add(route("route-1", "A", "B")).ok());
  ASSERT_TRUE(r.add(route("route-2", "B", "C")).ok());
  const RouterResult res = r.add(route("route-3", "C", "B"));
  ASSERT_FALSE(res.ok());
  const std::string text = res.error().display();
  EXPECT_TRUE(text == "loop detected: B -> C -> B" || text == "loop detected: C -> B -> C") << text;
}

TEST(Router, LoopWithSequencerIds) {
  Router r;
  ASSERT_TRUE(r.add(route("route-1", "20:0", "128:0")).ok());
  const RouterResult res = r.add(route("route-2", "128:0", "20:0"));
  ASSERT_FALSE(res.ok());
  const std::string text = res.error().display();
  EXPECT_TRUE(text == "loop detected: 20:0 -> 128:0 -> 20:0" ||
              text == "loop detected: 128:0 -> 20:0 -> 128:0")
      << text;
}

// Meeting a port again by another path is no cycle; only a way back to a port on the current path
// is. Here Y is reached twice from X, and Z both through Y and directly.
TEST(Router, RepeatedEdgesAreNoCycle) {
  Router r;
  ASSERT_TRUE(r.add(route("route-1", "X", "Y")).ok());
  ASSERT_TRUE(r.add(route("route-2", "X", "Y")).ok());
  ASSERT_TRUE(r.add(route("route-3", "Y", "Z")).ok());
  ASSERT_TRUE(r.add(route("route-4", "X", "Z")).ok());
  EXPECT_TRUE(r.check_loop().ok());
}

// Links are edges outside the table (a loopback pair dest -> src): the loop
// check follows them, copies keep them, routing ignores them.
TEST(Router, LinksTakePartInTheLoopCheck) {
  Router r;
  // Each pair reads from, to: what goes into 130:1 comes out at 130:0. With 130:0 -> 14:0 in the
  // table, a route 14:0 -> 130:1 closes the circle through the link.
  r.set_links({{"130:1", "130:0"}});
  ASSERT_TRUE(r.add(route("route-1", "130:0", "14:0")).ok());
  Router copy = r;
  const RouterResult res = copy.add(route("route-2", "14:0", "130:1"));
  ASSERT_FALSE(res.ok());
  const std::string text = res.error().display();
  for (const char* port : {"130:0", "130:1", "14:0"}) {
    // The starting port is left open, but all three ports have to be named, including the one
    // reached only through the link.
    EXPECT_NE(text.find(port), std::string::npos) << text;
  }
  EXPECT_EQ(text.rfind("loop detected: ", 0), 0u);
  // Disabled, the same route forms no loop; enabling it does.
  Router other = r;
  ASSERT_TRUE(other.add(route("route-3", "14:0", "130:1", false)).ok());
  EXPECT_FALSE(other.set_enabled("route-3", true).ok());
  // Links alone route nothing and form no loop by themselves.
  Router links_only;
  links_only.set_links({{"A", "B"}, {"B", "C"}});
  EXPECT_TRUE(links_only.check_loop().ok());
  EXPECT_TRUE(links_only.route("A", MIDIEvent(SystemRealtime{0xF8})).empty());
  // Two links that face each other are reported as a cycle even though the table holds no route.
  links_only.set_links({{"A", "B"}, {"B", "A"}});
  EXPECT_FALSE(links_only.check_loop().ok());
}

// The id alone decides: the second route is refused although its ports differ from those of the
// first.
TEST(Router, DuplicateId) {
  Router r;
  ASSERT_TRUE(r.add(route("route-3", "X", "Y")).ok());
  const RouterResult res = r.add(route("route-3", "A", "B"));
  ASSERT_FALSE(res.ok());
  EXPECT_EQ(res.error(), RouterError::duplicate_id("route-3"));
  EXPECT_EQ(res.error().display(), "duplicate route id: route-3");
  // The duplicate check comes before the self-loop check.
  EXPECT_EQ(error_text(r.add(route("route-3", "A", "A"))), "duplicate route id: route-3");
}

TEST(Router, NotFound) {
  Router r;
  ASSERT_TRUE(r.add(route("route-1", "X", "Y")).ok());
  EXPECT_EQ(error_text(r.remove("route-7")), "route not found: route-7");
  EXPECT_EQ(error_text(r.set_enabled("route-7", true)), "route not found: route-7");
  EXPECT_EQ(error_text(r.update(route("route-7", "A", "B"))), "route not found: route-7");
  // None of the three failed calls added or removed a route.
  EXPECT_EQ(ids(r), std::vector<std::string>{"route-1"});
}

TEST(Router, RemoveKeepsOrder) {
  Router r;
  for (const char* id : {"route-1", "route-2", "route-3"})
    ASSERT_TRUE(r.add(route(id, id, "T")).ok());
  ASSERT_TRUE(r.remove("route-2").ok());
  EXPECT_EQ(ids(r), (std::vector<std::string>{"route-1", "route-3"}));
}

// An update takes the old route out and appends the new one, so it also changes the order of
// delivery: route-1 goes from first to last.
TEST(Router, UpdateMovesRouteToTheEnd) {
  Router r;
  ASSERT_TRUE(r.add(route("route-1", "A", "T")).ok());
  ASSERT_TRUE(r.add(route("route-2", "B", "T")).ok());
  ASSERT_TRUE(r.add(route("route-3", "C", "T")).ok());
  ASSERT_TRUE(r.update(route("route-1", "A", "T", true, 5)).ok());
  EXPECT_EQ(ids(r), (std::vector<std::string>{"route-2", "route-3", "route-1"}));
  EXPECT_EQ(r.find("route-1")->transpose, 5);
}

// An update follows the same rules as an add: a self-loop is refused even when disabled, a longer
// cycle only when enabled. The later updates still find route-2, so the refused self-loop did not
// remove it.
TEST(Router, UpdateChecksSelfLoopAndCycle) {
  Router r;
  ASSERT_TRUE(r.add(route("route-1", "X", "Y")).ok());
  ASSERT_TRUE(r.add(route("route-2", "A", "B")).ok());
  EXPECT_EQ(error_text(r.update(route("route-2", "Q", "Q", false))),
            "loop detected: Q -> Q (Self-Loop)");
  // The cycle is tried on a copy, so that r reaches the last step with its table unchanged.
  Router copy = r;
  EXPECT_EQ(copy.update(route("route-2", "Y", "X")).error().kind, RouterError::Kind::Loop);
  EXPECT_TRUE(r.update(route("route-2", "Y", "X", false)).ok());
}

// One event against one filter. A channels value of nullopt means no filter, while an empty set
// matches no channel at all.
struct AllowCase {
  const char* name;
  std::optional<std::set<uint8_t>> channels;
  MIDIEvent event;
  bool allowed;
};

// Channels count from 0, as in the status byte. System messages carry no channel, so they pass
// whatever the set holds, even an empty one.
TEST(Router, ChannelFilter) {
  const std::set<uint8_t> ch0{0};
  const AllowCase cases[] = {
      {"no filter, note", std::nullopt, Note{5, 60, 100, true}, true},
      {"ch0, note ch0", ch0, Note{0, 60, 100, true}, true},
      {"ch0, note ch1", ch0, Note{1, 60, 100, true}, false},
      {"ch0, clock", ch0, SystemRealtime{0xF8}, true},
      {"ch0, sysex", ch0, SysEx{{0xF0, 0xF7}}, true},
      {"ch0, song position", ch0, SystemCommon{0xF2, {0, 0}}, true},
      {"ch0, cc ch0", ch0, ControlChange{0, 1, 2}, true},
      {"ch0, pitch ch3", ch0, PitchBend{3, 0}, false},
      {"ch0, poly ch2", ch0, PolyAftertouch{2, {1, 2}}, false},
      {"ch0, pressure ch0", ch0, ChannelPressure{0, 2}, true},
      {"ch0, program ch9", ch0, ProgramChange{9, 2}, false},
      {"empty set blocks channel messages", std::set<uint8_t>{}, Note{0, 60, 100, true}, false},
      {"empty set passes system messages", std::set<uint8_t>{}, SystemRealtime{0xFA}, true},
      {"several channels", std::set<uint8_t>{3, 9}, ControlChange{9, 1, 2}, true},
  };
  for (const AllowCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Router::allows(RouteFilter{c.channels}, c.event), c.allowed);
    // The same case through a real route, so that route() and allows() cannot drift apart.
    Router r;
    ASSERT_TRUE(r.add(route("route-1", "X", "Y", true, 0, c.channels)).ok());
    EXPECT_EQ(r.route("X", c.event).size(), c.allowed ? 1u : 0u);
  }
}

// Raw bytes before and after a route with the given transposition; the input must decode to
// exactly one event.
struct TransposeCase {
  const char* name;
  int16_t transpose;
  Bytes in;
  Bytes out;
};

// Note numbers wrap modulo 128: 120 + 12 = 132 becomes 4, and 5 - 12 = -7 becomes 121 (0x79). In
// C++ -7 % 128 is still -7, so negative sums need bringing back into 0..127. For -300 the result
// is 128 - 44 = 84. Only note on and note off are shifted; the note number of a poly aftertouch
// stays as it is.
TEST(Router, TranspositionWrapsAround) {
  const TransposeCase cases[] = {
      {"+12", 12, {0x90, 0x3C, 0x64}, {0x90, 0x48, 0x64}},
      {"+12 wraps over the top", 12, {0x90, 0x78, 0x64}, {0x90, 0x04, 0x64}},
      {"-12 wraps under the bottom", -12, {0x90, 0x05, 0x64}, {0x90, 0x79, 0x64}},
      {"note off alike", 12, {0x81, 0x3C, 0x40}, {0x81, 0x48, 0x40}},
      {"note on velocity 0 alike, as received", -1, {0x92, 0x00, 0x00}, {0x92, 0x7F, 0x00}},
      {"large transpose", 300, {0x90, 0x00, 0x01}, {0x90, 300 % 128, 0x01}},
      {"large negative transpose", -300, {0x90, 0x00, 0x01}, {0x90, 128 - 300 % 128, 0x01}},
      {"control change unchanged", 12, {0xB0, 0x3C, 0x64}, {0xB0, 0x3C, 0x64}},
      {"program change unchanged", 12, {0xC0, 0x3C}, {0xC0, 0x3C}},
      {"poly aftertouch unchanged", 12, {0xA0, 0x3C, 0x40}, {0xA0, 0x3C, 0x40}},
      {"pitch bend unchanged", 12, {0xE0, 0x00, 0x40}, {0xE0, 0x00, 0x40}},
      {"sysex unchanged", 12, {0xF0, 0x3C, 0xF7}, {0xF0, 0x3C, 0xF7}},
  };
  for (const TransposeCase& c : cases) {
    SCOPED_TRACE(c.name);
    Router r;
    ASSERT_TRUE(r.add(route("route-1", "X", "Y", true, c.transpose)).ok());
    const auto events = MIDIEvent::decode(c.in);
    ASSERT_EQ(events.size(), 1u);
    const auto routed = r.route("X", events[0]);
    ASSERT_EQ(routed.size(), 1u);
    EXPECT_EQ(routed[0].target, "Y");
    EXPECT_EQ(MIDIEvent::encode(routed[0].event), c.out);
    // The direct encoding path has to give the same bytes as route() followed by encode().
    std::vector<RoutedBytes> encoded;
    EXPECT_EQ(r.route_encoded("X", events[0], encoded), 1u);
    ASSERT_EQ(encoded.size(), 1u);
    EXPECT_EQ(encoded[0], (RoutedBytes{"Y", c.out}));
  }
}

// Five routes give three messages: route-2 has another source and route-3 is disabled. Two routes
// to the same target are not merged, so Y gets the note twice.
TEST(Router, RoutesInTableOrderOnlyFromTheSourcePort) {
  Router r;
  ASSERT_TRUE(r.add(route("route-1", "X", "Y")).ok());
  ASSERT_TRUE(r.add(route("route-2", "W", "Y")).ok());
  ASSERT_TRUE(r.add(route("route-3", "X", "Z", false)).ok());
  ASSERT_TRUE(r.add(route("route-4", "X", "Y")).ok());
  ASSERT_TRUE(r.add(route("route-5", "X", "Q", true, 1)).ok());
  const MIDIEvent note = Note{0, 60, 100, true};
  const auto routed = r.route("X", note);
  ASSERT_EQ(routed.size(), 3u);
  EXPECT_EQ(routed[0], (RoutedMessage{"Y", note}));
  EXPECT_EQ(routed[1], (RoutedMessage{"Y", note}));  // two identical copies for Y
  EXPECT_EQ(routed[2], (RoutedMessage{"Q", Note{0, 61, 100, true}}));
  EXPECT_TRUE(r.route("Y", note).empty());
  EXPECT_TRUE(r.route("x", note).empty());  // ids compare exactly
  // The encoded form agrees with route() + encode().
  std::vector<RoutedBytes> encoded;
  // The return value is the number of messages added, here the full size of a vector that started
  // empty.
  EXPECT_EQ(r.route_encoded("X", note, encoded), 3u);
  for (size_t i = 0; i < routed.size(); ++i) {
    EXPECT_EQ(encoded[i].target, routed[i].target);
    EXPECT_EQ(encoded[i].bytes, MIDIEvent::encode(routed[i].event));
  }
}

TEST(Router, EmptyTableRoutesNothing) {
  Router r;
  EXPECT_TRUE(r.route("X", SystemRealtime{0xF8}).empty());
  EXPECT_TRUE(r.check_loop().ok());
}

}  // namespace
}  // namespace qvr
