// The Monitor's live views on real GTK widgets under Xvfb: tiles, meters and
// histogram entries by their element keys (order, texts, tooltips), what a
// screen reader reads from the accessibility tree, the section side by side
// from 640 pixels and stacked below, and screenshots in both themes.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/features/monitor/views/monitor_viz.h"
#include "app/features/monitor/views/param_view.h"
#include "app/l10n/l10n.h"
#include "app/features/monitor/views/tests/atk_read.h"
#include "app/features/monitor/views/view_paint.h"
#include "app/theme/theme.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;
using testing::atkChildren;
using testing::atkName;
using testing::atkNames;

// The keyed areas a widget publishes, left to right then top to bottom.
std::vector<KeyedArea> areasInOrder(const KeyedAreaProvider& provider) {
  auto areas = provider.keyedAreas();
  // Rows are compared before columns, so entries wrapped onto several lines come out in reading
  // order. The sort is stable: areas with the same corner stay in the order the provider published
  // them.
  std::stable_sort(areas.begin(), areas.end(), [](const KeyedArea& a, const KeyedArea& b) {
    return a.area.get_y() != b.area.get_y() ? a.area.get_y() < b.area.get_y()
                                            : a.area.get_x() < b.area.get_x();
  });
  return areas;
}

std::vector<std::string> keysOf(const std::vector<KeyedArea>& areas) {
  std::vector<std::string> out;
  for (const auto& a : areas) out.push_back(a.key);
  return out;
}

RecordedEvent cc(Bytes raw) {
  RecordedEvent e;
  // Masking with 0xF0 drops the channel, so 0xB0 and 0xB9 both give "control_change". Any other
  // status byte is named "note_on", which is enough for an event that must be ignored. `raw` must
  // hold at least one byte, since at(0) throws on an empty one.
  e.kind = (raw.at(0) & 0xF0) == 0xB0 ? "control_change" : "note_on";
  e.type = parseEventKind(e.kind);
  // Moved last, because the kind above is read from the first byte of `raw`.
  e.raw = std::move(raw);
  return e;
}

TEST(LiveViewsUiTest, LiveKeysTilesSortedByChannelThenNote) {
  // One call of setNotes and what must come of it. `keys`, `texts` and `tooltips` run in parallel,
  // in the order the tiles are shown, not in the order of `notes`.
  struct Case {
    const char* name;
    std::vector<ActiveNote> notes;
    bool middleC3;
    std::vector<std::string> keys, texts, tooltips;
  };
  // Notes are {channel from 0, note number}. In the first case {9, 36} is given first but shown
  // last, as "livekey-9-36" with the tooltip "ch10": keys keep the channel from 0, tooltips count
  // it from 1.
  const std::vector<Case> cases = {
      {"chord on ch1 and a note on ch10",
       {{9, 36}, {0, 67}, {0, 60}, {0, 64}},
       false,
       {"livekey-0-60", "livekey-0-64", "livekey-0-67", "livekey-9-36"},
       {"C4", "E4", "G4", "C2"},
       {"ch1", "ch1", "ch1", "ch10"}},
      {"middle C as C3", {{0, 60}, {0, 61}}, true, {"livekey-0-60", "livekey-0-61"},
       {"C3", "C#3"}, {"ch1", "ch1"}},
      {"the ends of the range, duplicates once",
       {{15, 127}, {0, 0}, {15, 127}},
       false,
       {"livekey-0-0", "livekey-15-127"},
       {"C-1", "G9"},
       {"ch1", "ch16"}},
  };
  ut::initGtk();
  auto* keys = Gtk::manage(new LiveKeys());
  auto& w = ut::window(keys, 600, 28);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // One widget serves all the cases, so each case also proves that the tiles of the one before
    // are gone.
    keys->setNotes(c.notes, c.middleC3);
    ut::runUntilIdle();
    auto areas = areasInOrder(*keys);
    EXPECT_EQ(keysOf(areas), c.keys);
    std::vector<std::string> texts, tooltips;
    for (const auto& a : areas) {
      texts.push_back(a.text);
      tooltips.push_back(a.tooltip);
      EXPECT_EQ(a.area.get_width(), 32);
      EXPECT_EQ(a.area.get_height(), 24);
    }
    EXPECT_EQ(texts, c.texts);
    EXPECT_EQ(tooltips, c.tooltips);
    // Tiles are 36 apart (32 + 2 on each side).
    for (std::size_t i = 1; i < areas.size(); ++i)
      EXPECT_EQ(areas[i].area.get_x() - areas[i - 1].area.get_x(), 36);
    // The harness finds a tile like a widget.
    EXPECT_EQ(ut::find(w, c.keys.front()).text, c.texts.front());
    // A screen reader reads note and channel.
    std::vector<std::string> spoken;
    // substr(2) cuts the "ch" off the tooltip: "C2" with "ch10" becomes "C2, Channel 10".
    for (std::size_t i = 0; i < c.texts.size(); ++i)
      spoken.push_back(c.texts[i] + ", Channel " + c.tooltips[i].substr(2));
    EXPECT_EQ(atkNames(*keys), spoken);
  }
  keys->setNotes({}, false);
  ut::runUntilIdle();
  EXPECT_TRUE(keys->keyedAreas().empty());
  EXPECT_TRUE(atkChildren(*keys).empty());
  EXPECT_EQ(atkName(*keys), "no active notes");
  // The name is read without running the main loop in between, so it has to be right as soon as
  // setNotes returns.
  keys->setNotes({{0, 60}, {1, 62}}, false);
  EXPECT_EQ(atkName(*keys), "2 active notes");
  ut::closeWindow(w);
}

// A tile that appears after a quiet moment fades in; tiles that keep
// appearing (a sequencer, a flood) show at once, so that the frame clock is
// not kept drawing by a fade on every poll.
TEST(LiveViewsUiTest, NewTilesFadeInUnlessTheyComeAsAStream) {
  // A setting of the whole process, not of this window. It is turned off again at the end, so that
  // no later test in this run meets a tile half faded in.
  auto settings = Gtk::Settings::get_default();
  settings->property_gtk_enable_animations() = true;
  auto* keys = Gtk::manage(new LiveKeys());
  auto& w = ut::window(keys, 600, 28);
  ut::runUntilIdle();
  // The fade is asked about straight after setNotes, before the main loop runs, so fadingIn tells
  // what setNotes decided and not how far the drawing has come.
  keys->setNotes({{0, 60}}, false);
  EXPECT_TRUE(keys->fadingIn({0, 60}));
  keys->setNotes({{0, 60}, {0, 62}}, false);  // right after: a stream
  EXPECT_FALSE(keys->fadingIn({0, 62}));
  // The condition is never true, so the main loop keeps running for the whole 600 ms. That does
  // two things: the fade of note 60 can end, and enough time passes without a new tile for the
  // next one to count as coming after a quiet moment.
  ut::runUntil([] { return false; }, std::chrono::milliseconds(600));
  EXPECT_FALSE(keys->fadingIn({0, 60})) << "the fade ended";
  // Notes 60 and 62 are still held from before, so 64 is the only new tile here.
  keys->setNotes({{0, 60}, {0, 62}, {0, 64}}, false);  // after a quiet moment
  EXPECT_TRUE(keys->fadingIn({0, 64}));
  settings->property_gtk_enable_animations() = false;
  ut::closeWindow(w);
}

TEST(LiveViewsUiTest, BlackKeysHaveTheRaisedFaceInTheDarkTheme) {
  ut::applyTheme(true);
  auto* keys = Gtk::manage(new LiveKeys());
  auto& w = ut::window(keys, 400, 28);
  keys->setNotes({{0, 60}, {0, 61}}, false);  // C4 white, C#4 black
  ut::runUntilIdle();
  auto face = [&](const std::string& key) {
    Gdk::Rectangle r = ut::find(w, key).area;
    // A tile is 32 wide, so 16 is its middle, and 3 pixels down is still above the letters. A
    // point inside the name would give the text's colour instead of the face's.
    return ut::pixelAt(*keys, r.get_x() + 16, r.get_y() + 3);  // above the name
  };
  const Color surface = Palette::dark().surface, raised = Palette::dark().surfaceRaised;
  const ut::Pixel white = face("livekey-0-60"), black = face("livekey-0-61");
  // One step of difference per colour channel is allowed, for rounding between the palette's value
  // and the pixel drawn.
  EXPECT_NEAR(white.r, surface.r, 1);
  EXPECT_NEAR(white.g, surface.g, 1);
  EXPECT_NEAR(white.b, surface.b, 1);
  EXPECT_NEAR(black.r, raised.r, 1);
  EXPECT_NEAR(black.g, raised.g, 1);
  EXPECT_NEAR(black.b, raised.b, 1);
  ut::closeWindow(w);
  // The theme outlives the window, so the light one is put back for the tests that follow.
  ut::applyTheme(false);
}

TEST(LiveViewsUiTest, TwoThousandHeldNotesAreOneWidgetEveryTileReadable) {
  ut::initGtk();
  auto* keys = Gtk::manage(new LiveKeys());
  auto& w = ut::window(keys, 1000, 28);
  std::vector<ActiveNote> all;
  // All 16 × 128 = 2048 notes, with the channels counted down. The list therefore arrives out of
  // order, and the first and last names checked below also prove the sorting.
  for (int ch = 15; ch >= 0; --ch)
    for (int n = 0; n < 128; ++n) all.push_back({ch, n});
  keys->setNotes(all, false);
  ut::runUntilIdle();
  // One drawing widget, no widget per tile.
  EXPECT_EQ(dynamic_cast<Gtk::Container*>(static_cast<Gtk::Widget*>(keys)), nullptr);

  auto children = atkChildren(*keys);
  // Stops the test on a wrong count, since front(), back() and the indexes below need the children
  // to be there.
  ASSERT_EQ(children.size(), 2048u);
  EXPECT_EQ(children.front().name, "C-1, Channel 1");
  EXPECT_EQ(children.front().description, "ch1");
  EXPECT_EQ(children.back().name, "G9, Channel 16");
  EXPECT_EQ(children.front().role, ATK_ROLE_LABEL);
  EXPECT_TRUE(children.front().showing);
  EXPECT_FALSE(children.back().showing);  // scrolled away
  EXPECT_EQ(children[1].x - children[0].x, 36);
  EXPECT_EQ(children[0].width, 32);

  // Only tiles on screen are pressable; scrolling brings the last ones.
  auto visible = keys->keyedAreas();
  // At 36 pixels a tile, a width of 1000 holds about 28. The bounds are loose enough for margins
  // and cut-off tiles, yet far below 2048.
  EXPECT_GT(visible.size(), 20u);
  EXPECT_LT(visible.size(), 40u);
  EXPECT_FALSE(ut::find(w, "livekey-15-127"));
  // The largest offset puts the last tile in view and pushes the first one out, so both ends of
  // the range change places.
  keys->scrollTo(keys->maxScrollOffset());
  ut::runUntilIdle();
  EXPECT_TRUE(ut::find(w, "livekey-15-127"));
  EXPECT_FALSE(ut::find(w, "livekey-0-0"));
  EXPECT_TRUE(atkChildren(*keys).back().showing);

  // Notes that end leave the tree.
  int removed = 0;
  AtkObject* acc = gtk_widget_get_accessible(GTK_WIDGET(keys->gobj()));
  // Counts the children reported as removed. The lambda captures nothing, so the plus sign can
  // turn it into the plain function pointer that G_CALLBACK needs; the counter travels as the user
  // data.
  gulong id = g_signal_connect(acc, "children-changed::remove",
                               G_CALLBACK(+[](AtkObject*, guint, gpointer, gpointer count) {
                                 ++*static_cast<int*>(count);
                               }),
                               &removed);
  keys->setNotes({{3, 64}}, false);
  // Disconnected right after setNotes, so only signals sent during that call are counted, and the
  // handler cannot outlive the `removed` it points to.
  g_signal_handler_disconnect(acc, id);
  // Note 64 on channel 3 was among the 2048 and is still held, so its child has to stay: 2048 - 1
  // = 2047 removals. Clearing the tree and building it anew would give 2048.
  EXPECT_EQ(removed, 2047);
  EXPECT_EQ(atkNames(*keys), std::vector<std::string>{"E4, Channel 4"});
  // The view was at its far end. With a single tile there is nothing left to scroll, so the offset
  // has to fall back to 0, or the tile would be out of view.
  EXPECT_EQ(keys->scrollOffset(), 0);
  ut::closeWindow(w);
}

TEST(LiveViewsUiTest, ControlChangesReachTheMapFromAnyChannel) {
  struct Case {
    Bytes raw;
    std::map<int, int> after;
  };
  // The cases build on each other: one map goes through all of them, and `after` is the whole map
  // at that point, not just the change. The map is keyed by controller number alone, which is why
  // 0xB9 replaces what 0xB0 stored.
  const std::vector<Case> cases = {
      {{0xB0, 0x07, 0x64}, {{7, 100}}},
      {{0xB9, 0x07, 0x20}, {{7, 32}}},  // channel 10 overwrites channel 1
      {{0xB3, 0x01, 0x7F}, {{1, 127}, {7, 32}}},
      {{0xB3, 0x0A}, {{1, 127}, {7, 32}}},        // too short
      {{0x90, 0x07, 0x10}, {{1, 127}, {7, 32}}},  // not a Control Change
  };
  std::map<int, int> values;
  for (const auto& c : cases) {
    recordControlChange(values, cc(c.raw));
    EXPECT_EQ(values, c.after);
  }
}

TEST(LiveViewsUiTest, CcMetersShowDashUntilAValueArrives) {
  ut::initGtk();
  auto* meters = Gtk::manage(new CcMeters());
  auto& w = ut::window(meters, 600, 28);
  auto areas = areasInOrder(*meters);
  EXPECT_EQ(keysOf(areas), (std::vector<std::string>{"cc-1", "cc-7", "cc-10", "cc-11"}));
  std::vector<std::string> texts, tooltips;
  for (const auto& a : areas) {
    texts.push_back(a.text);
    tooltips.push_back(a.tooltip);
  }
  EXPECT_EQ(texts, (std::vector<std::string>{"Mod —", "Vol —", "Pan —", "Expr —"}));
  EXPECT_EQ(tooltips, (std::vector<std::string>{"Modulation", "Volume", "Pan", "Expression"}));
  // No value yet means an empty track. The width alone cannot tell this from a value of 0, only
  // the dash in the text can.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(meters->filledArea(i).get_width(), 0);
  // Equal widths.
  EXPECT_NEAR(areas[0].area.get_width(), areas[3].area.get_width(), 1);
  EXPECT_EQ(atkNames(*meters), (std::vector<std::string>{"Modulation: —", "Volume: —", "Pan: —",
                                                         "Expression: —"}));

  std::map<int, int> values;
  recordControlChange(values, cc({0xB5, 0x07, 0x64}));  // B5 07 64: channel 6
  // The value 0 has to be kept as a value: it reads "Pan 0", while controller 1, missing from the
  // map, goes on reading "Mod —".
  recordControlChange(values, cc({0xB0, 0x0A, 0x00}));
  recordControlChange(values, cc({0xB0, 0x0B, 0x7F}));
  recordControlChange(values, cc({0xB0, 0x40, 0x7F}));  // sustain: not shown
  meters->setValues(values);
  ut::runUntilIdle();
  EXPECT_EQ(ut::find(w, "cc-7").text, "Vol 100");
  EXPECT_EQ(ut::find(w, "cc-10").text, "Pan 0");
  EXPECT_EQ(ut::find(w, "cc-11").text, "Expr 127");
  EXPECT_EQ(ut::find(w, "cc-1").text, "Mod —");
  const int track = meters->filledArea(3).get_width();  // 127: the whole track
  EXPECT_GT(track, 40);
  // The fill is value / 127 of the track, to within a pixel: on a track 127 wide, a value of 100
  // would fill 100.
  EXPECT_NEAR(meters->filledArea(1).get_width(), track * 100.0 / 127.0, 1);
  EXPECT_EQ(meters->filledArea(2).get_width(), 0);
  EXPECT_EQ(atkChildren(*meters)[1].name, "Volume: 100");
  EXPECT_EQ(atkChildren(*meters)[1].role, ATK_ROLE_LEVEL_BAR);
  ut::closeWindow(w);
}

TEST(LiveViewsUiTest, CachedTextsTakeTheWidgetsNewFontWhenItsStyleChanges) {
  ut::initGtk();
  auto* area = Gtk::manage(new Gtk::DrawingArea());
  auto& w = ut::window(area, 200, 40);
  paint::TextCache texts(*area);
  auto font = [&](const std::string& text) {
    // Asks for size 10 and weight 700 each time, so the family is the one thing that may differ
    // between the calls before and after the style change.
    return texts.get(text, 10, 700, true)->get_font_description();
  };
  const std::string family = font("12").get_family();
  // If the widget had this family from the start, the change below would prove nothing, so the
  // test stops here.
  ASSERT_NE(family, "DejaVu Serif");
  EXPECT_EQ(font("13").get_family(), family);

  auto css = Gtk::CssProvider::create();
  css->load_from_data("* { font-family: \"DejaVu Serif\"; }");
  // User priority outranks the theme's and the application's own style, so this rule decides the
  // font family.
  area->get_style_context()->add_provider(css, GTK_STYLE_PROVIDER_PRIORITY_USER);
  ut::runUntilIdle();
  // Texts kept from before and new ones alike, at the size and weight asked.
  for (const std::string text : {"12", "14"}) {
    const Pango::FontDescription f = font(text);
    EXPECT_EQ(f.get_family(), "DejaVu Serif") << text;
    EXPECT_EQ(f.get_weight(), Pango::WEIGHT_BOLD) << text;
    // Pango stores a font size in units of PANGO_SCALE, so it is divided back before it is
    // compared with the theme's scaled size.
    EXPECT_NEAR(f.get_size() / double(PANGO_SCALE), Theme::get().s(10), 0.01) << text;
  }
  ut::closeWindow(w);
}

TEST(LiveViewsUiTest, KindHistogramLargestFirstTiesInEngineOrder) {
  ut::initGtk();
  auto* histogram = Gtk::manage(new KindHistogram());
  auto& w = ut::window(histogram, 900, 60);
  // As the engine delivers them: sorted by kind name.
  histogram->setKinds({{"control_change", 5},
                       {"note_off", 5},
                       {"note_on", 1000},
                       {"sysex", 1},
                       {"system_realtime", 7}});
  ut::runUntilIdle();
  std::vector<std::string> keys, texts;
  for (const auto& e : histogram->entries()) keys.push_back("kind-" + e.kind);
  // "control_change" and "note_off" both have 5 and keep the order they were given in. The other
  // kinds move by their counts, 1000 first and 1 last.
  EXPECT_EQ(keys, (std::vector<std::string>{"kind-note_on", "kind-system_realtime",
                                            "kind-control_change", "kind-note_off",
                                            "kind-sysex"}));
  EXPECT_EQ(keysOf(areasInOrder(*histogram)), keys);
  for (const auto& k : keys) texts.push_back(ut::find(w, k).text);
  EXPECT_EQ(texts, (std::vector<std::string>{"Note On 1000", "System Realtime 7",
                                             "Control Change 5", "Note Off 5", "SysEx 1"}));
  // A count of 1 beside 1000 still shows a 2 % sliver.
  EXPECT_DOUBLE_EQ(histogram->entries().back().fraction, 0.02);
  EXPECT_DOUBLE_EQ(histogram->entries().front().fraction, 1.0);
  EXPECT_EQ(histogram->filledArea(0).get_width(), 48);
  // The full bar is 48 wide, and 0.02 × 48 = 0.96 comes out as one pixel. Without the smallest
  // fraction, 0.001 × 48 would leave next to nothing to see.
  EXPECT_EQ(histogram->filledArea(4).get_width(), 1);
  EXPECT_EQ(atkNames(*histogram),
            (std::vector<std::string>{"Note On: 1000", "System Realtime: 7", "Control Change: 5",
                                      "Note Off: 5", "SysEx: 1"}));

  // Narrow: the entries wrap onto more lines, 2 apart.
  auto lines = [&] {
    // Entries on the same line share their y, so the number of different values is the number of
    // lines.
    std::set<int> ys;
    for (int i = 0; i < 5; ++i) ys.insert(histogram->entryArea(i).get_y());
    return ys.size();
  };
  EXPECT_LE(lines(), 2u);
  EXPECT_EQ(histogram->entryArea(1).get_x() - (histogram->entryArea(0).get_x() +
                                               histogram->entryArea(0).get_width()),
            14);
  ut::resize(w, 200, 60);
  // At a width of 200 no two entries share a line, so the five entries take five lines and entry 1
  // lies right below entry 0.
  EXPECT_EQ(lines(), 5u);
  EXPECT_EQ(histogram->entryArea(1).get_y(),
            histogram->entryArea(0).get_y() + histogram->entryArea(0).get_height() + 2);
  ut::closeWindow(w);
}

std::vector<ActiveNote> chord() {
  // Three notes on channel 1 and one on channel 10, already in the order the tiles take.
  return {{0, 60}, {0, 64}, {0, 67}, {9, 36}};
}

EngineStats someStats() {
  EngineStats s;
  // The sum of the counts below: 12 + 10 + 14 + 4 = 40.
  s.total = 40;
  s.kinds = {{"control_change", 12}, {"note_off", 10}, {"note_on", 14}, {"system_realtime", 4}};
  return s;
}

TEST(LiveViewsUiTest, SectionSideBySideFrom640StackedBelow) {
  ut::initGtk();
  auto* section = Gtk::manage(new LiveSection());
  auto& w = ut::window(section, 640, 100);
  // nullopt stands for statistics that have not come yet, unlike the empty EngineStats given at
  // the end of this test. Both must leave the histogram hidden.
  section->update(chord(), false, {{7, 100}}, std::nullopt);
  ut::runUntilIdle();
  EXPECT_TRUE(ut::find(w, "live-section"));
  EXPECT_FALSE(section->histogram().get_visible());  // no statistics yet

  auto keys = section->keys().get_allocation(), meters = section->meters().get_allocation();
  EXPECT_TRUE(section->sideBySide());
  EXPECT_EQ(keys.get_y(), meters.get_y());
  EXPECT_EQ(keys.get_x(), 12);
  EXPECT_EQ(meters.get_x() - (keys.get_x() + keys.get_width()), 12);
  EXPECT_EQ(meters.get_x() + meters.get_width(), 640 - 12);
  // Of 640, three gaps of 12 leave 604, shared 5 to 6: about 275 for the tiles and 329 for the
  // meters. The tolerance covers rounding to whole pixels.
  EXPECT_NEAR(static_cast<double>(keys.get_width()) / meters.get_width(), 5.0 / 6.0, 0.01);
  EXPECT_EQ(keys.get_y(), 6);
  EXPECT_EQ(keys.get_height(), 28);

  // One pixel under the limit, so the test fails if the limit moves by even that much.
  ut::resize(w, 639, 100);
  // get_allocation returns a copy, so both have to be read again after the resize.
  keys = section->keys().get_allocation();
  meters = section->meters().get_allocation();
  EXPECT_FALSE(section->sideBySide());
  EXPECT_EQ(keys.get_width(), 639 - 24);
  EXPECT_EQ(meters.get_width(), 639 - 24);
  EXPECT_GT(meters.get_y(), keys.get_y() + keys.get_height() - 1);
  // The tiles and meters are found through the section.
  EXPECT_EQ(ut::find(w, "livekey-9-36").tooltip, "ch10");
  EXPECT_EQ(ut::find(w, "cc-7").text, "Vol 100");

  // The histogram comes with statistics that carry counts, 4 below.
  section->update(chord(), false, {{7, 100}}, someStats());
  ut::runUntilIdle();
  auto hist = section->histogram().get_allocation();
  EXPECT_TRUE(section->histogram().get_visible());
  // `meters` is still the rectangle read before the statistics came, so this also shows that the
  // histogram is added below without moving the meters.
  EXPECT_EQ(hist.get_y(), meters.get_y() + meters.get_height() + 4);
  EXPECT_EQ(ut::find(w, "kind-note_on").text, "Note On 14");
  // The section ends 6 below the histogram, the same margin as above the tiles.
  EXPECT_EQ(section->get_allocated_height(), hist.get_y() + hist.get_height() + 6);
  // Statistics without counts (after Clear) leave it out again.
  section->update({}, false, {}, EngineStats{});
  ut::runUntilIdle();
  EXPECT_FALSE(section->histogram().get_visible());
  EXPECT_FALSE(ut::find(w, "kind-note_on"));
  ut::closeWindow(w);
}

// Many parameters are one widget: only the lines in view are keyed (and
// drawn), a scroll bar moves them, and a screen reader reads every line,
// each placed where it is drawn, in the language shown.
TEST(LiveViewsUiTest, TheParametersViewKeysTheLinesInViewAndReadsThemAll) {
  ut::initGtk();
  auto* view = Gtk::manage(new ParamView());
  auto& w = ut::window(view, 700, 400);
  std::vector<ParamView::Entry> entries;
  // The entry's channel counts from 0 and the one in its key from 1: i = 17 gives channel 1 and
  // the key "param-20:0-2-nrpn-17". There are more lines than fit in view, so scrolling is needed.
  for (int i = 0; i < 300; ++i)
    entries.push_back(ParamView::Entry{"param-20:0-" + std::to_string(i % 16 + 1) + "-nrpn-" +
                                           std::to_string(i),
                                       "Keys", i % 16, "NRPN 0:" + std::to_string(i) + " = 1"});
  // The 301st and last line. With channel -1 its text has no channel part: "Keys · MTC …", not
  // "Keys · Channel … · MTC …".
  entries.push_back(ParamView::Entry{"param-20:0-mtc", "Keys", -1, "MTC 01:02:03:04 @ 25 fps"});
  view->setEntries(entries);
  ut::runUntilIdle();
  ASSERT_TRUE(view->get_visible());
  EXPECT_TRUE(view->scrollbar().get_visible());
  ParamLines& lines = view->lines();
  EXPECT_EQ(lines.get_allocated_height(), ParamView::kVisibleLines * lines.lineHeight());

  auto keys = [&] { return keysOf(areasInOrder(lines)); };
  std::vector<std::string> firstKeys;
  for (int i = 0; i < ParamView::kVisibleLines; ++i) firstKeys.push_back(entries[i].key);
  // The keys come in the order the entries were given. The view does not sort them.
  EXPECT_EQ(keys(), firstKeys);
  EXPECT_EQ(ut::textOf(w, "param-20:0-1-nrpn-0"), "Keys · Channel 1 · NRPN 0:0 = 1");
  EXPECT_FALSE(ut::find(w, "param-20:0-mtc"));

  auto children = atkChildren(lines);
  ASSERT_EQ(children.size(), entries.size());
  EXPECT_EQ(atkName(lines), "Parameters");
  EXPECT_EQ(children[1].name, "Keys · Channel 2 · NRPN 0:1 = 1");
  EXPECT_EQ(children[1].role, ATK_ROLE_LIST_ITEM);
  EXPECT_EQ(children[1].y, lines.lineHeight());
  EXPECT_EQ(children.back().name, "Keys · MTC 01:02:03:04 @ 25 fps");
  EXPECT_GE(children.back().y, lines.get_allocated_height());  // scrolled away

  // The scroll bar and the wheel move the lines; the end stops at the last.
  view->scrollbar().get_adjustment()->set_value(1000);
  ut::runUntilIdle();
  EXPECT_EQ(view->firstLine(), static_cast<int>(entries.size()) - ParamView::kVisibleLines);
  EXPECT_EQ(keys().back(), "param-20:0-mtc");
  EXPECT_FALSE(ut::find(w, "param-20:0-1-nrpn-0"));
  EXPECT_EQ(atkChildren(lines).back().y, (ParamView::kVisibleLines - 1) * lines.lineHeight());
  GdkEvent* scroll = gdk_event_new(GDK_SCROLL);
  // gdk_event_free releases the event's window, so the event needs a reference of its own. Without
  // g_object_ref the widget would lose the reference it still relies on.
  scroll->scroll.window = GDK_WINDOW(g_object_ref(lines.get_window()->gobj()));
  scroll->scroll.direction = GDK_SCROLL_UP;
  gtk_widget_event(GTK_WIDGET(lines.gobj()), scroll);
  gdk_event_free(scroll);
  // One step of the wheel is one line, from 293 to 292. The place no longer being the end is what
  // makes the next check, that new values keep it, worth something.
  EXPECT_EQ(view->firstLine(), static_cast<int>(entries.size()) - ParamView::kVisibleLines - 1);

  // New values keep the place; fewer lines than fit need no scroll bar.
  entries.back().text = "MTC 01:02:03:05 @ 25 fps";
  view->setEntries(entries);
  ut::runUntilIdle();
  EXPECT_EQ(view->firstLine(), static_cast<int>(entries.size()) - ParamView::kVisibleLines - 1);
  EXPECT_EQ(atkChildren(lines).back().name, "Keys · MTC 01:02:03:05 @ 25 fps");
  entries.resize(3);
  view->setEntries(entries);
  ut::runUntilIdle();
  EXPECT_EQ(view->firstLine(), 0);
  EXPECT_FALSE(view->scrollbar().get_visible());
  EXPECT_EQ(lines.get_allocated_height(), 3 * lines.lineHeight());
  EXPECT_EQ(keys().size(), 3u);
  EXPECT_EQ(atkChildren(lines).size(), 3u);

  // Another language reads the channel in it.
  provideLocalizations(w, lookupAppLocalizations(Locale{"de"}));
  // The entries are not set again: the lines have to build their texts anew from the ones they
  // hold. Only the channel's word changes, since the source and the parameter's text are shown as
  // given.
  announceLanguageChange();
  ut::runUntilIdle();
  EXPECT_EQ(atkChildren(lines)[0].name, "Keys · Kanal 1 · NRPN 0:0 = 1");
  EXPECT_EQ(ut::textOf(w, "param-20:0-1-nrpn-0"), "Keys · Kanal 1 · NRPN 0:0 = 1");
  provideLocalizations(w, lookupAppLocalizations(Locale{"en"}));
  announceLanguageChange();
  // The empty braces make an empty vector of entries, since the other setEntries takes three
  // arguments.
  view->setEntries({});
  ut::runUntilIdle();
  EXPECT_FALSE(view->get_visible());
  ut::closeWindow(w);
}

TEST(LiveViewsUiTest, Screenshots) {
  for (bool dark : {false, true}) {
    ut::applyTheme(dark);
    // One width on each side of the 640 limit, so both layouts are drawn in each theme.
    for (int width : {900, 639}) {
      auto* section = Gtk::manage(new LiveSection());
      auto& w = ut::window(section, width, 120);
      std::vector<ActiveNote> notes = chord();
      // Both added notes are black keys, C#4 on channel 3 and A#4 on channel 6, so the pictures
      // show both tile faces. They come after the channel 10 note, which leaves the sorting to the
      // widget.
      notes.push_back({2, 61});
      notes.push_back({5, 70});
      section->update(notes, false, {{7, 100}, {1, 40}}, someStats());
      ut::runUntilIdle();
      const std::string name = std::string("monitor_live_section_") +
                               (width >= 640 ? "wide_" : "stacked_") + (dark ? "dark" : "light");
      // Checks only that a picture was written; its content is not compared with anything. The
      // names differ by layout and theme, as in "monitor_live_section_stacked_dark", so the four
      // do not overwrite each other.
      EXPECT_TRUE(std::filesystem::exists(ut::writePng(*section, name)));
      ut::closeWindow(w);
    }
  }
  ut::applyTheme(false);
}

}  // namespace
}  // namespace qvr::ui
