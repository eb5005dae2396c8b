// The Monitor's filter model without a display: what passes for each
// setting alone and combined, the search over hex and text, stale search
// texts after a rename or a display setting, the list kept in step as it
// grows and shrinks, and the column values.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "app/features/monitor/filter/event_filter.h"
#include "app/features/monitor/filter/tests/filter_test_events.h"

namespace qvr::ui {
namespace {

using testing::event;
using testing::testEvents;
using Seqs = std::vector<std::int64_t>;

// A filter holding the test list (newest first, as the Monitor's list):
// fed by prepend(), or given the list as its source (then it makes its
// records from the list only when a filter is turned on).
struct Loaded {
  EventFilter filter;
  std::vector<RecordedEvent> list;  // newest first
  int asked = 0;                    // times the source gave the list
  explicit Loaded(bool sourced = false) {
    filter.setResolveName(testing::resolveTestName);
    auto events = testEvents();
    list.assign(events.rbegin(), events.rend());
    if (sourced) {
      filter.setListSource([this] {
        ++asked;
        return list;
      });
    }
    filter.prepend(list);
  }
  // An event put on top of the list.
  void arrive(RecordedEvent e) {
    list.insert(list.begin(), e);
    filter.prepend(std::span(&e, 1));
  }
};

// Every seq of the test list that is in `keep`, newest first.
Seqs only(std::set<std::int64_t> keep) {
  Seqs out;
  for (std::int64_t s = 16; s >= 1; --s)
    if (keep.count(s)) out.push_back(s);
  return out;
}
Seqs allBut(std::set<std::int64_t> drop) {
  Seqs out;
  for (std::int64_t s = 16; s >= 1; --s)
    if (!drop.count(s)) out.push_back(s);
  return out;
}

struct Case {
  const char* name;
  std::function<void(EventFilter&)> set;
  Seqs shown;
  int active;
};

TEST(EventFilterTest, EachFilterAloneAndCombined) {
  const std::vector<Case> cases = {
      {"nothing set", [](EventFilter&) {}, allBut({}), 0},
      // Channels: events without a channel always pass; a channel from a
      // file that no toggle stands for passes only without channel filter.
      {"channel 1 off", [](EventFilter& f) { f.setChannelShown(1, false); },
       allBut({1, 4, 6, 14, 16}), 1},
      {"all channels off",
       [](EventFilter& f) { f.setAllChannels(false); }, only({8, 9, 10, 11, 12, 13, 15}), 1},
      {"only channel 10",
       [](EventFilter& f) {
         f.setAllChannels(false);
         f.setChannelShown(10, true);
       },
       only({2, 8, 9, 10, 11, 12, 13, 15}), 1},
      // Type groups, clock (F8/FE, whatever the kind) apart from the rest of
      // the system messages.
      {"notes off", [](EventFilter& f) { f.setTypeShown(EventType::note, false); },
       allBut({1, 2, 14}), 1},
      {"clock off", [](EventFilter& f) { f.setTypeShown(EventType::clock, false); },
       allBut({9, 10, 15}), 1},
      {"system off", [](EventFilter& f) { f.setTypeShown(EventType::system, false); },
       allBut({11, 12, 13}), 1},
      {"only aftertouch",
       [](EventFilter& f) {
         for (EventType t : kEventTypes) f.setTypeShown(t, t == EventType::aftertouch);
       },
       only({6, 7}), 1},
      // Search: hex first, then label, details, source name, destination.
      {"hex 90 3c", [](EventFilter& f) { f.setSearchText("90 3C"); }, only({1}), 1},
      {"text volume", [](EventFilter& f) { f.setSearchText("  Volume "); }, only({3}), 1},
      {"F0 finds SysEx", [](EventFilter& f) { f.setSearchText("F0"); }, only({8}), 1},
      {"c4 finds note 60", [](EventFilter& f) { f.setSearchText("c4"); }, only({1, 6}), 1},
      {"source name", [](EventFilter& f) { f.setSearchText("midi through"); },
       only({1, 4, 5, 6, 7, 9, 10, 11, 12, 15, 16}), 1},
      {"destination", [](EventFilter& f) { f.setSearchText("synth a"); }, only({14}), 1},
      {"label across details", [](EventFilter& f) { f.setSearchText("note on e4"); }, only({14}),
       1},
      {"no match", [](EventFilter& f) { f.setSearchText("zzz"); }, only({}), 1},
      // Column values: the source by its display name, the destination as
      // shown.
      {"source Keystation",
       [](EventFilter& f) { f.setColumnFilter(FilterColumn::source, "Keystation"); },
       only({2, 3, 8}), 1},
      {"source by id is no name",
       [](EventFilter& f) { f.setColumnFilter(FilterColumn::source, "20:0"); }, only({}), 1},
      {"unnamed source by id",
       [](EventFilter& f) { f.setColumnFilter(FilterColumn::source, "30:0"); }, only({13}), 1},
      {"destination Synth A",
       [](EventFilter& f) { f.setColumnFilter(FilterColumn::destination, "Synth A"); },
       only({14}), 1},
      // Combinations.
      {"channel 1 notes",
       [](EventFilter& f) {
         f.setAllChannels(false);
         f.setChannelShown(1, true);
         for (EventType t : kEventTypes) f.setTypeShown(t, t == EventType::note);
       },
       only({1, 14}), 2},
      {"channel 1 notes e4",
       [](EventFilter& f) {
         f.setAllChannels(false);
         f.setChannelShown(1, true);
         for (EventType t : kEventTypes) f.setTypeShown(t, t == EventType::note);
         f.setSearchText("e4");
       },
       only({14}), 3},
      {"everything set",
       [](EventFilter& f) {
         f.setChannelShown(2, false);
         f.setTypeShown(EventType::system, false);
         f.setSearchText("4");
         f.setColumnFilter(FilterColumn::source, "Keystation");
         f.setColumnFilter(FilterColumn::destination, "Synth A");
       },
       only({}), 5},
      {"search and source",
       [](EventFilter& f) {
         f.setSearchText("c2");
         f.setColumnFilter(FilterColumn::source, "Keystation");
       },
       only({2}), 2},
  };
  for (const bool sourced : {false, true})
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.name) + (sourced ? ", from the list source" : ", fed"));
    Loaded l(sourced);
    c.set(l.filter);
    // From a source with no filter active there are no records to count.
    const bool kept = !sourced || c.active > 0;
    const Seqs shown = kept ? c.shown : Seqs{};
    EXPECT_EQ(l.asked, sourced && c.active > 0 ? 1 : 0);
    EXPECT_EQ(l.filter.mirroring(), kept);
    EXPECT_EQ(l.filter.visibleSeqs(), shown);
    EXPECT_EQ(l.filter.activeFilterCount(), c.active);
    EXPECT_EQ(l.filter.hasActiveFilters(), c.active > 0);
    // Positions point into the list (newest first: seq 16 at 0).
    for (std::size_t i = 0; i < l.filter.visibleCount(); ++i) {
      EXPECT_EQ(16 - static_cast<std::int64_t>(l.filter.visibleAt(i)), l.filter.visibleSeq(i));
      EXPECT_TRUE(l.filter.isShownAt(l.filter.visibleAt(i)));
    }
    // Asked row by row, by seq, it answers the same.
    Seqs bySeq;
    for (std::int64_t s = 17; s >= 0; --s)
      if (l.filter.showsSeq(s)) bySeq.push_back(s);
    EXPECT_EQ(bySeq, shown);
    l.filter.clearAllFilters();
    // Fed, every record passes again; from a source, the records are gone
    // and every position passes.
    EXPECT_EQ(l.filter.visibleSeqs(), sourced ? Seqs{} : allBut({}));
    EXPECT_EQ(l.filter.total(), sourced ? 0u : 16u);
    EXPECT_TRUE(l.filter.isShownAt(0));
    EXPECT_EQ(l.filter.activeFilterCount(), 0);
    EXPECT_EQ(l.filter.search(), "");
  }
}

TEST(EventFilterTest, FromAListSourceRecordsAreKeptOnlyWhileAFilterIsActive) {
  Loaded l(true);
  // No filter: nothing kept, the list not asked for; new events cost
  // nothing.
  EXPECT_FALSE(l.filter.mirroring());
  l.arrive(event(17, "note_on", {0x91, 0x40, 0x40}, 1, "20:0"));
  EXPECT_EQ(l.filter.total(), 0u);
  EXPECT_EQ(l.asked, 0);
  // A column's choices come from the list itself, names resolved.
  EXPECT_EQ(l.filter.uniqueValues(FilterColumn::source),
            (std::vector<std::string>{"30:0", "Keystation", "MIDI Velmora", "Midi Through Port-0"}));
  EXPECT_EQ(l.filter.uniqueValues(FilterColumn::destination), (std::vector<std::string>{"Synth A"}));
  EXPECT_TRUE(l.filter.valuePresent(FilterColumn::source, "Keystation"));
  EXPECT_FALSE(l.filter.valuePresent(FilterColumn::source, "20:0"));

  // A filter turned on takes the whole list, with the event that came
  // while none was on; what arrives then follows as it comes.
  const int before = l.asked;
  l.filter.setColumnFilter(FilterColumn::source, "Keystation");
  EXPECT_TRUE(l.filter.mirroring());
  EXPECT_EQ(l.asked, before + 1);
  EXPECT_EQ(l.filter.total(), 17u);
  EXPECT_EQ(l.filter.visibleSeqs(), (Seqs{17, 8, 3, 2}));
  l.arrive(event(18, "control_change", {0xB0, 7, 1}, 0, "20:0"));
  l.arrive(event(19, "control_change", {0xB0, 7, 2}, 0, "14:0"));
  EXPECT_EQ(l.filter.visibleSeqs(), (Seqs{18, 17, 8, 3, 2}));
  l.filter.setSearchText("volume");  // a second filter: the records stay
  EXPECT_EQ(l.asked, before + 1);
  EXPECT_EQ(l.filter.visibleSeqs(), (Seqs{18, 3}));

  // The last filter off: the records go; on again: the list anew, read
  // with the port names of now.
  l.filter.clearAllFilters();
  EXPECT_FALSE(l.filter.mirroring());
  EXPECT_EQ(l.filter.total(), 0u);
  l.filter.setResolveName([](const std::string& id) {
    return id == "14:0" ? std::string("Keystation") : testing::resolveTestName(id);
  });
  l.arrive(event(20, "note_off", {0x80, 0x40, 0}, 0, "20:0"));
  l.filter.setColumnFilter(FilterColumn::source, "Keystation");
  EXPECT_EQ(l.asked, before + 2);
  EXPECT_EQ(l.filter.total(), 20u);
  EXPECT_EQ(l.filter.visibleSeqs(), (Seqs{20, 19, 18, 17, 16, 15, 12, 11, 10, 9, 8, 7, 6, 5, 4, 3, 2, 1}));
}

TEST(EventFilterTest, AllChannelsToggleEmptiesAndRestoresTheSet) {
  Loaded l;
  l.filter.setAllChannels(false);
  EXPECT_EQ(l.filter.shownChannelCount(), 0);
  EXPECT_FALSE(l.filter.allChannelsShown());
  l.filter.setChannelShown(3, true);
  l.filter.setAllChannels(true);
  EXPECT_EQ(l.filter.shownChannelCount(), 16);
  EXPECT_EQ(l.filter.activeFilterCount(), 0);
}

TEST(EventFilterTest, SettingsSignalsFireOncePerRealChange) {
  Loaded l;
  int settings = 0, changed = 0;
  l.filter.signalSettingsChanged().connect([&] { ++settings; });
  l.filter.signalChanged().connect([&] { ++changed; });
  l.filter.setSearchText("vol");
  l.filter.setSearchText(" VOL ");  // the same search
  l.filter.setChannelShown(1, true);  // already shown
  l.filter.setExpanded(true);         // settings only
  l.filter.setColumnFilter(FilterColumn::source, "");  // none to remove
  EXPECT_EQ(settings, 2);
  EXPECT_EQ(changed, 1);
  l.filter.clearAllFilters();
  l.filter.clearAllFilters();
  EXPECT_EQ(changed, 2);
}

TEST(EventFilterTest, SearchTextIsMadeAgainAfterRenameOrDisplaySettings) {
  Loaded l;
  int changed = 0;
  l.filter.signalChanged().connect([&] { ++changed; });
  l.filter.setSearchText("studio");
  EXPECT_EQ(l.filter.visibleSeqs(), only({}));

  // 20:0 gets a new name: its rows read the new name at the next search.
  l.filter.setResolveName([](const std::string& id) {
    return id == "20:0" ? std::string("Studio Keys") : testing::resolveTestName(id);
  });
  EXPECT_EQ(l.filter.visibleSeqs(), only({2, 3, 8}));
  EXPECT_EQ(changed, 2);

  // Middle C as C3 changes the details of notes.
  l.filter.setSearchText("c3 (60)");
  EXPECT_EQ(l.filter.visibleSeqs(), only({}));
  l.filter.setDisplayOptions(true, false);
  EXPECT_EQ(l.filter.visibleSeqs(), only({1, 6}));
  // Programs counted from one: "6" for byte 5.
  l.filter.setSearchText("program change 6");
  EXPECT_EQ(l.filter.visibleSeqs(), only({}));
  l.filter.setDisplayOptions(true, true);
  EXPECT_EQ(l.filter.visibleSeqs(), only({4}));
}

TEST(EventFilterTest, SourceFilterFollowsTheResolvedName) {
  Loaded l;
  l.filter.setColumnFilter(FilterColumn::source, "Piano");
  EXPECT_EQ(l.filter.visibleSeqs(), only({}));
  l.filter.setResolveName([](const std::string& id) {
    return id == "30:0" ? std::string("Piano") : testing::resolveTestName(id);
  });
  EXPECT_EQ(l.filter.visibleSeqs(), only({13}));
}

TEST(EventFilterTest, ColumnValueThatDisappearsStaysInForce) {
  Loaded l;
  EXPECT_EQ(l.filter.uniqueValues(FilterColumn::source),
            (std::vector<std::string>{"30:0", "Keystation", "MIDI Velmora", "Midi Through Port-0"}));
  EXPECT_EQ(l.filter.uniqueValues(FilterColumn::destination),
            (std::vector<std::string>{"Synth A"}));

  l.filter.setColumnFilter(FilterColumn::source, "Keystation");
  EXPECT_TRUE(l.filter.valuePresent(FilterColumn::source, "Keystation"));
  // The list drops its oldest events up to seq 8: Keystation is gone.
  l.filter.trimTo(8);
  EXPECT_FALSE(l.filter.valuePresent(FilterColumn::source, "Keystation"));
  EXPECT_EQ(l.filter.uniqueValues(FilterColumn::source),
            (std::vector<std::string>{"30:0", "MIDI Velmora", "Midi Through Port-0"}));
  EXPECT_EQ(l.filter.columnFilter(FilterColumn::source), std::optional<std::string>("Keystation"));
  EXPECT_EQ(l.filter.visibleCount(), 0u);
  EXPECT_EQ(l.filter.activeFilterCount(), 1);
  // New events from Keystation show again under the same filter.
  std::vector<RecordedEvent> more = {event(17, "note_on", {0x90, 0x30, 0x40}, 0, "20:0")};
  l.filter.prepend(more);
  EXPECT_EQ(l.filter.visibleSeqs(), Seqs{17});
}

TEST(EventFilterTest, EveryTypeGroupByKindAndFirstByte) {
  struct Row {
    EventKind kind;
    std::optional<int> first;
    EventType type;
  };
  const std::vector<Row> rows = {
      {EventKind::noteOn, 0x90, EventType::note},
      {EventKind::noteOff, 0x80, EventType::note},
      {EventKind::controlChange, 0xB0, EventType::cc},
      {EventKind::programChange, 0xC0, EventType::pc},
      {EventKind::pitchBend, 0xE0, EventType::pb},
      {EventKind::polyAftertouch, 0xA0, EventType::aftertouch},
      {EventKind::channelPressure, 0xD0, EventType::aftertouch},
      {EventKind::sysex, 0xF0, EventType::sysex},
      {EventKind::systemRealtime, 0xF8, EventType::clock},
      {EventKind::systemRealtime, 0xFE, EventType::clock},
      {EventKind::systemRealtime, 0xFA, EventType::system},
      {EventKind::systemRealtime, 0xFF, EventType::system},
      {EventKind::systemCommon, 0xF8, EventType::clock},
      {EventKind::systemCommon, std::nullopt, EventType::system},
      {EventKind::unknown, 0xFE, EventType::clock},
      {EventKind::unknown, std::nullopt, EventType::system},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(eventKindName(r.kind)) + " " + std::to_string(r.first.value_or(-1)));
    EXPECT_EQ(eventTypeOf(r.kind, r.first), r.type);
  }
  std::vector<std::string> names;
  for (EventType t : kEventTypes) names.emplace_back(eventTypeName(t));
  EXPECT_EQ(names, (std::vector<std::string>{"note", "cc", "pc", "pb", "aftertouch", "sysex",
                                             "clock", "system"}));
}

TEST(EventFilterTest, SearchIsTrimmedAndLowerCased) {
  EXPECT_EQ(normalizeSearch("  90 3C\t"), "90 3c");
  EXPECT_EQ(normalizeSearch("\u00C9T\u00C9 "), "\u00E9t\u00E9");
  EXPECT_EQ(normalizeSearch("   "), "");
  EXPECT_EQ(normalizeSearch(std::string("\xFF" "AB")), std::string("\xFF" "ab"));
}

// The list grows at the front and loses its oldest events; what passes must
// always equal what a filter built from the whole list at once lets pass.
TEST(EventFilterTest, GrowingAndTrimmingMatchesAFreshFilter) {
  std::mt19937 rng(1234);
  const std::vector<std::string> kinds = {"note_on", "control_change", "sysex", "system_realtime",
                                          "pitch_bend"};
  const std::vector<std::string> sources = {"14:0", "20:0", "30:0", "MIDI Velmora"};
  auto randomEvent = [&](std::int64_t seq) {
    const auto& kind = kinds[rng() % kinds.size()];
    std::optional<int> ch;
    std::vector<int> raw;
    if (kind == "sysex") {
      raw = {0xF0, static_cast<int>(rng() % 0x80), 0xF7};
    } else if (kind == "system_realtime") {
      raw = {rng() % 2 ? 0xF8 : 0xFA};
    } else {
      ch = static_cast<int>(rng() % 16);
      const int status = kind == "note_on" ? 0x90 : kind == "control_change" ? 0xB0 : 0xE0;
      raw = {status | *ch, static_cast<int>(rng() % 128), static_cast<int>(rng() % 128)};
    }
    return event(seq, kind, raw, ch, sources[rng() % sources.size()],
                 rng() % 3 == 0 ? "Synth A" : "");
  };
  const std::vector<std::function<void(EventFilter&)>> settings = {
      [](EventFilter&) {},
      [](EventFilter& f) { f.setSearchText("3"); },
      [](EventFilter& f) {
        f.setChannelShown(1, false);
        f.setTypeShown(EventType::clock, false);
      },
      [](EventFilter& f) { f.setColumnFilter(FilterColumn::source, "Keystation"); },
      [](EventFilter& f) {
        f.setSearchText("note");
        f.setColumnFilter(FilterColumn::destination, "Synth A");
      },
  };
  for (std::size_t s = 0; s < settings.size(); ++s) {
    SCOPED_TRACE("settings " + std::to_string(s));
    EventFilter live;
    live.setResolveName(testing::resolveTestName);
    settings[s](live);
    std::deque<RecordedEvent> list;  // newest first, at most 300
    std::int64_t seq = 0;
    for (int round = 0; round < 40; ++round) {
      std::vector<RecordedEvent> batch;  // newest first
      const int n = static_cast<int>(rng() % 50);
      for (int i = 0; i < n; ++i) batch.insert(batch.begin(), randomEvent(++seq));
      list.insert(list.begin(), batch.begin(), batch.end());
      while (list.size() > 300) list.pop_back();
      live.prepend(batch, 300);

      EventFilter fresh;
      fresh.setResolveName(testing::resolveTestName);
      settings[s](fresh);
      fresh.assign(list);
      ASSERT_EQ(live.total(), list.size());
      ASSERT_EQ(live.visibleSeqs(), fresh.visibleSeqs()) << "round " << round;
      for (std::size_t i = 0; i < live.visibleCount(); ++i)
        ASSERT_EQ(list[live.visibleAt(i)].seq, live.visibleSeq(i));
      for (std::size_t p = 0; p < list.size(); p += 7)
        ASSERT_EQ(live.showsSeq(list[p].seq), fresh.isShownAt(p));
      ASSERT_FALSE(live.showsSeq(seq + 1));
    }
    live.clear();
    EXPECT_EQ(live.total(), 0u);
    EXPECT_EQ(live.visibleCount(), 0u);
    EXPECT_TRUE(live.uniqueValues(FilterColumn::source).empty());
  }
}

}  // namespace
}  // namespace qvr::ui
