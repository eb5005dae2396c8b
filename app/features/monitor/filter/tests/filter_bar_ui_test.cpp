// The Monitor's filter bar on real GTK widgets under Xvfb, pressed and typed
// into by element key: each filter alone and combined, "All" off keeping
// SysEx and clock rows, hex and text search, the source value filter by
// display name, a column value that disappears, the active count and Reset,
// the 640-pixel rule for the bar's texts, and screenshots.
#include <gtest/gtest.h>

#include <functional>
#include <ranges>
#include <set>
#include <string>
#include <vector>

#include "app/features/monitor/filter/column_filter_button.h"
#include "app/features/monitor/filter/event_filter.h"
#include "app/features/monitor/filter/filter_bar.h"
#include "app/features/monitor/filter/tests/filter_test_events.h"
#include "app/features/monitor/views/live_keys.h"
#include "app/l10n/l10n.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace ut = qvr::uitest;

// What a screen reader reads for the first item inside a widget.
std::string atkFirstChildName(Gtk::Widget& widget) {
  // This call hands over a reference, which has to be given back below; the widget's own
  // accessible object is only borrowed. Null means there is no such child and gives an empty name.
  AtkObject* child = atk_object_ref_accessible_child(gtk_widget_get_accessible(widget.gobj()), 0);
  if (!child) return {};
  const char* name = atk_object_get_name(child);
  // The name belongs to the child, so it is copied before the reference is dropped.
  std::string out = name ? name : "";
  g_object_unref(child);
  return out;
}

using Seqs = std::vector<std::int64_t>;

// Counts down from 16 so that the result is newest first, as visibleSeqs() gives it: only({2, 3,
// 8}) is {8, 3, 2}. Numbers outside 1 to 16 are ignored.
Seqs only(std::set<std::int64_t> keep) {
  Seqs out;
  for (std::int64_t s = 16; s >= 1; --s)
    if (keep.count(s)) out.push_back(s);
  return out;
}
// The counterpart of only(), in the same order; allBut({}) is the whole list, as expected after a
// Reset.
Seqs allBut(std::set<std::int64_t> drop) {
  Seqs out;
  for (std::int64_t s = 16; s >= 1; --s)
    if (!drop.count(s)) out.push_back(s);
  return out;
}

// The bar over the test list, with the two column value filters beside it
// as the Monitor's column header would hold them.
struct BarFixture {
  // The bar and both column buttons are built on this one filter, so a change made through one
  // control can be checked at the others. Members go only after the destructor's body, so the
  // filter still exists while the window is closed.
  EventFilter filter;
  // The widget pointers are borrowed: the widgets are managed by the containers they are packed
  // into.
  FilterBar* bar = nullptr;
  ColumnFilterButton* source = nullptr;
  ColumnFilterButton* destination = nullptr;
  Gtk::Window* window = nullptr;

  explicit BarFixture(int width = 1200, int height = 240) {
    ut::initGtk();
    // The controls take their look from the application's stylesheet.
    ut::applyTheme(false);
    // Gives the sources the display names the tests choose by, such as "Keystation" for 20:0.
    filter.setResolveName(testing::resolveTestName);
    auto events = testing::testEvents();
    // The test events come oldest first while the filter takes them newest first, hence the
    // reversed view.
    filter.prependRange(events | std::views::reverse);
    auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
    bar = Gtk::manage(new FilterBar(filter));
    box->pack_start(*bar, Gtk::PACK_SHRINK);
    auto* header = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_HORIZONTAL));
    source = Gtk::manage(new ColumnFilterButton(filter, FilterColumn::source));
    destination = Gtk::manage(new ColumnFilterButton(filter, FilterColumn::destination));
    header->pack_start(*source, Gtk::PACK_EXPAND_WIDGET);
    header->pack_start(*destination, Gtk::PACK_EXPAND_WIDGET);
    box->pack_start(*header, Gtk::PACK_SHRINK);
    box->show_all();
    window = &ut::window(box, width, height);
  }
  ~BarFixture() { ut::closeWindow(*window); }

  // Chooses a value of a column's menu by its text, with a real click on
  // the menu item.
  void chooseValue(ColumnFilterButton& button, const std::string& text) {
    ut::click(button, 4, 4);
    const auto entries = button.entries();
    auto it = std::find(entries.begin(), entries.end(), text);
    // On failure this leaves only chooseValue(), not the calling test, so the caller's later
    // checks still run and may fail too.
    ASSERT_NE(it, entries.end()) << text;
    auto children = button.menu().get_children();
    // Relies on the menu items standing in the same order as entries(): in {"All", "30:0",
    // "Keystation", ...} the value "Keystation" is item 2.
    auto* item = children.at(static_cast<std::size_t>(it - entries.begin()));
    // The item has to be on screen first, because its allocated size gives the point to click.
    ut::runUntil([&] { return item->get_mapped(); }, std::chrono::seconds(2));
    ut::click(*item, item->get_allocated_width() / 2.0, item->get_allocated_height() / 2.0);
    ut::runUntilIdle();
  }
};

// Presses in the order given, and the order matters. From the full set, "channel-all" then
// "channel-1" leaves just channel 1 on; the other way round, the first press unchecks "All" and
// the second checks it again, which turns all 16 on.
void pressAll(Gtk::Window& w, std::initializer_list<const char*> keys) {
  for (const char* key : keys) ut::press(w, key);
}

TEST(FilterBarUiTest, EachFilterAloneAndCombinedThroughTheControls) {
  // One round of the test: what is done to the controls, which events should be left, and the text
  // the section toggle should then carry.
  struct Case {
    const char* name;
    std::function<void(BarFixture&)> act;
    Seqs shown;
    std::string toggleText;
  };
  // The number in the toggle's text counts kinds of filter, not controls: the channels together
  // are one, the types together are one, and the search and each column value are one each.
  const std::vector<Case> cases = {
      {"channel 1 off", [](BarFixture& f) { ut::press(*f.window, "channel-1"); },
       allBut({1, 4, 6, 14, 16}), "Filter · 1 active"},
      {"All off keeps SysEx and clock",
       [](BarFixture& f) { ut::press(*f.window, "channel-all"); },
       only({8, 9, 10, 11, 12, 13, 15}), "Filter · 1 active"},
      {"All off, clock off",
       [](BarFixture& f) { pressAll(*f.window, {"channel-all", "type-clock"}); },
       only({8, 11, 12, 13}), "Filter · 2 active"},
      {"clock off", [](BarFixture& f) { ut::press(*f.window, "type-clock"); },
       allBut({9, 10, 15}), "Filter · 1 active"},
      {"system off", [](BarFixture& f) { ut::press(*f.window, "type-system"); },
       allBut({11, 12, 13}), "Filter · 1 active"},
      {"hex search", [](BarFixture& f) { ut::typeText(*f.window, "hex-filter", "90 3c"); },
       only({1}), "Filter · 1 active"},
      {"text search", [](BarFixture& f) { ut::typeText(*f.window, "hex-filter", "volume"); },
       only({3}), "Filter · 1 active"},
      {"source by display name",
       [](BarFixture& f) { f.chooseValue(*f.source, "Keystation"); }, only({2, 3, 8}),
       "Filter · 1 active"},
      {"destination", [](BarFixture& f) { f.chooseValue(*f.destination, "Synth A"); },
       only({14}), "Filter · 1 active"},
      {"channel 1 notes e4",
       [](BarFixture& f) {
         // "All" off and channel 1 on leaves one channel, and the seven type presses leave only
         // notes, which also removes the events without a channel. With the search that makes 3
         // active, although ten controls were used. The capital in "E4" does not matter, as the
         // search is lower-cased.
         pressAll(*f.window, {"channel-all", "channel-1", "type-cc", "type-pc", "type-pb",
                              "type-aftertouch", "type-sysex", "type-clock", "type-system"});
         ut::typeText(*f.window, "hex-filter", "E4");
       },
       only({14}), "Filter · 3 active"},
      {"source and search",
       [](BarFixture& f) {
         // Both filters have to pass: the source leaves 2, 3 and 8, and the search then leaves 2
         // alone.
         f.chooseValue(*f.source, "Keystation");
         ut::typeText(*f.window, "hex-filter", "c2");
       },
       only({2}), "Filter · 2 active"},
  };
  // One bar serves all the cases, so each depends on the Reset at the end of the one before; a
  // setting left behind would show up as a wrong list in the next case.
  BarFixture f;
  ut::press(*f.window, "filter-toggle");  // expand the section
  // Asserted rather than expected, since the cases press controls inside this section.
  ASSERT_TRUE(ut::find(*f.window, "filter-details"));
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.act(f);
    EXPECT_EQ(f.filter.visibleSeqs(), c.shown);
    EXPECT_EQ(ut::textOf(*f.window, "filter-toggle"), c.toggleText);
    EXPECT_TRUE(ut::find(*f.window, "filter-reset"));
    EXPECT_TRUE(f.bar->filterGlyph().name() == "filter-filled");

    // Reset has to bring back both the model and what the controls show, so the list, the texts,
    // the glyph and the buttons are checked separately.
    ut::press(*f.window, "filter-reset");
    EXPECT_EQ(f.filter.visibleSeqs(), allBut({}));
    EXPECT_EQ(ut::textOf(*f.window, "filter-toggle"), "Filter");
    EXPECT_FALSE(ut::find(*f.window, "filter-reset"));
    EXPECT_EQ(ut::textOf(*f.window, "hex-filter"), "");
    EXPECT_FALSE(f.bar->filterGlyph().name() == "filter-filled");
    EXPECT_TRUE(ut::findAs<Gtk::CheckButton>(*f.window, "channel-all")->get_active());
    EXPECT_TRUE(ut::findAs<Gtk::ToggleButton>(*f.window, "type-clock")->get_active());
    // The value button sits outside the bar, yet the bar's Reset must clear it through the shared
    // filter.
    EXPECT_EQ(f.source->shownValue(), "");
  }
}

TEST(FilterBarUiTest, AllCheckBoxFollowsTheSixteenToggles) {
  BarFixture f;
  ut::press(*f.window, "filter-toggle");
  auto* all = ut::findAs<Gtk::CheckButton>(*f.window, "channel-all");
  ut::press(*f.window, "channel-7");
  // A single channel off is enough to uncheck "All", and the press below that turns it on again
  // checks it.
  EXPECT_FALSE(all->get_active());
  EXPECT_FALSE(ut::findAs<Gtk::ToggleButton>(*f.window, "channel-7")->get_active());
  ut::press(*f.window, "channel-7");
  EXPECT_TRUE(all->get_active());
  // Unchecking "All" empties the set; checking it again restores all 16.
  ut::press(*f.window, "channel-all");
  for (int ch = 1; ch <= 16; ++ch)
    EXPECT_FALSE(ut::findAs<Gtk::ToggleButton>(*f.window, "channel-" + std::to_string(ch))
                     ->get_active());
  ut::press(*f.window, "channel-all");
  EXPECT_EQ(f.filter.shownChannelCount(), 16);
  // A full set counts as no channel filter, so the number is back to 0 and not 1.
  EXPECT_EQ(f.filter.activeFilterCount(), 0);
}

TEST(FilterBarUiTest, KeysTooltipsAndTheSectionToggle) {
  BarFixture f;
  auto& w = *f.window;
  EXPECT_FALSE(ut::find(w, "filter-details"));
  ut::press(w, "filter-toggle");
  // Whether the section is open is kept in the filter model, so it is checked there as well as by
  // the widget.
  EXPECT_TRUE(f.filter.expanded());
  // These keys are how the tests reach the controls, so renaming one breaks the tests that press
  // it.
  std::vector<std::string> keys = {"filter-toggle", "hex-filter", "live-toggle",
                                   "filter-details", "channel-all"};
  for (int ch = 1; ch <= 16; ++ch) keys.push_back("channel-" + std::to_string(ch));
  for (const char* t : {"note", "cc", "pc", "pb", "aftertouch", "sysex", "clock", "system"})
    keys.push_back(std::string("type-") + t);
  for (const auto& key : keys) EXPECT_TRUE(ut::find(w, key)) << key;
  EXPECT_TRUE(ut::find(w, "filter-reset", true));  // there, hidden while nothing is set

  EXPECT_EQ(ut::tooltipOf(w, "filter-toggle"), "Expand/collapse filters");
  EXPECT_EQ(ut::tooltipOf(w, "filter-reset"), "Reset all filters");
  EXPECT_EQ(ut::tooltipOf(w, "hex-filter"),
            "Show only events whose text or hex bytes contain the search (Ctrl+F)");
  EXPECT_EQ(ut::tooltipOf(w, "live-toggle"), "Show or hide the live view");
  EXPECT_EQ(ut::tooltipOf(w, "channel-5"), "Channel 5");
  EXPECT_EQ(ut::textOf(w, "channel-all"), "All");
  // The chips' texts differ from their keys in places: "type-pb" reads "Pitch".
  std::vector<std::string> chips;
  for (const char* t : {"note", "cc", "pc", "pb", "aftertouch", "sysex", "clock", "system"})
    chips.push_back(ut::textOf(w, std::string("type-") + t));
  EXPECT_EQ(chips, (std::vector<std::string>{"Note", "CC", "PC", "Pitch", "Aftertouch", "SysEx",
                                             "Clock", "System"}));
  auto* entry = ut::findAs<Gtk::Entry>(w, "hex-filter");
  EXPECT_EQ(entry->get_placeholder_text(), "Search text or hex (e.g. 90 3c)");
  EXPECT_TRUE(entry->get_style_context()->has_class("qvr-mono"));
  EXPECT_EQ(entry->get_allocated_width(), 340);  // wide bar: the most it takes

  // The column filters: muted outlined funnels, "Filter by {column}".
  EXPECT_EQ(f.source->get_tooltip_text(), "Filter by Source");
  EXPECT_EQ(f.destination->get_tooltip_text(), "Filter by Destination");
  EXPECT_FALSE(f.source->glyph().name() == "filter-filled");
  EXPECT_EQ(f.source->glyph().tone(), Icon::Tone::muted);

  ut::press(w, "filter-toggle");
  EXPECT_FALSE(f.filter.expanded());
  EXPECT_FALSE(ut::find(w, "filter-details"));

  // Find puts the keyboard focus into the field.
  f.bar->focusSearch();
  // Lets the main loop finish its pending work before the focus is read.
  ut::runUntilIdle();
  // is_focus() asks for the focus widget within the window, so it does not need the window itself
  // to be the active one.
  EXPECT_TRUE(entry->is_focus());
}

TEST(FilterBarUiTest, ColumnValueThatDisappearsStaysInForce) {
  BarFixture f;
  f.chooseValue(*f.source, "Keystation");
  // The menu still offers every source while one is chosen; its values come from the whole list,
  // not from the rows that pass.
  EXPECT_EQ(f.source->entries(), (std::vector<std::string>{"All", "30:0", "Keystation",
                                                          "MIDI Velmora", "Midi Through Port-0"}));
  EXPECT_EQ(f.source->shownValue(), "Keystation");
  EXPECT_EQ(f.filter.visibleSeqs(), only({2, 3, 8}));

  // The list drops its oldest events: no Keystation event is left.
  f.filter.trimTo(8);
  // Eight events remain, seqs 9 to 16, so 2, 3 and 8 have all gone. The main loop then runs before
  // the button is read.
  ut::runUntilIdle();
  EXPECT_EQ(f.filter.visibleCount(), 0u);
  EXPECT_EQ(f.filter.columnFilter(FilterColumn::source), std::optional<std::string>("Keystation"));
  // The two states part here: the filter still holds "Keystation", while the button shows no value
  // because the list no longer has it.
  EXPECT_EQ(f.source->shownValue(), "");  // only the filled funnel
  EXPECT_TRUE(f.source->glyph().name() == "filter-filled");
  // The filter still counts as active even though nothing in the list can match it.
  EXPECT_EQ(ut::textOf(*f.window, "filter-toggle"), "Filter · 1 active");

  // Its menu no longer offers the value; "All" removes the filter.
  f.chooseValue(*f.source, "All");
  EXPECT_FALSE(f.filter.columnFilter(FilterColumn::source));
  // Removing the filter shows all eight events that are left; the trimmed ones do not come back.
  EXPECT_EQ(f.filter.visibleCount(), 8u);
  EXPECT_EQ(f.source->entries(),
            (std::vector<std::string>{"All", "30:0", "MIDI Velmora", "Midi Through Port-0"}));
}

// Checks the limit from both sides: 640 pixels still counts as wide, 639 does not. The bar stands
// alone in its window here, so its width follows the window's.
TEST(FilterBarUiTest, ActiveNotesAndLiveLabelFrom640Pixels) {
  ut::initGtk();
  EventFilter filter;
  auto* bar = Gtk::manage(new FilterBar(filter));
  auto& w = ut::window(bar, 640, 80);
  bar->setActiveNoteCount(3);
  int toggles = 0;
  // Starts as true so that the first press, which reports false, is seen to change it.
  bool last = true;
  bar->signalLiveToggled().connect([&](bool visible) {
    ++toggles;
    last = visible;
  });
  ut::runUntilIdle();
  EXPECT_TRUE(bar->wide());
  EXPECT_TRUE(ut::isShown(bar->activeNotesLabel()));
  EXPECT_EQ(bar->activeNotesLabel().get_text(), "3 active notes");
  EXPECT_EQ(ut::textOf(w, "live-toggle"), "Live");
  EXPECT_EQ(bar->liveGlyph().tone(), Icon::Tone::accent);

  ut::resize(w, 639, 80);
  // The bar learns its new width only when it is laid out again, so the test waits for that before
  // looking at the labels.
  ut::runUntil([&] { return !bar->wide(); });
  EXPECT_FALSE(ut::isShown(bar->activeNotesLabel()));
  EXPECT_FALSE(ut::isShown(bar->liveLabel()));
  // Only the texts give way when space is short; the button itself stays and can still be pressed
  // below.
  EXPECT_TRUE(ut::find(w, "live-toggle"));

  ut::press(w, "live-toggle");
  EXPECT_EQ(toggles, 1);
  EXPECT_FALSE(last);
  EXPECT_FALSE(bar->liveVisible());
  // The glyph's accent colour stands for a visible live view; hidden, it falls back to the
  // surrounding text colour.
  EXPECT_EQ(bar->liveGlyph().tone(), Icon::Tone::inherit);
  ut::press(w, "live-toggle");
  EXPECT_TRUE(last);

  ut::resize(w, 640, 80);
  ut::runUntil([&] { return bar->wide(); });
  EXPECT_TRUE(ut::isShown(bar->activeNotesLabel()));
  // There is no fixture here to close the window. It is closed while the filter and the counters
  // that the handler refers to still exist.
  ut::closeWindow(w);
}

TEST(FilterBarUiTest, SectionWrapsWhenNarrow) {
  BarFixture f(1400);
  ut::press(*f.window, "filter-toggle");
  // The cast gives null if the section is of another type, and the assertion below stops the test
  // before it is used.
  auto* section = dynamic_cast<WrapPair*>(ut::find(*f.window, "filter-details").widget);
  ASSERT_NE(section, nullptr);
  EXPECT_TRUE(section->oneLine());
  // Compares middles rather than tops, because toggles and chips may differ in height: a widget at
  // y 40 that is 22 high has its centre at 51.
  auto centreY = [&](const char* key) {
    auto a = ut::find(*f.window, key).widget->get_allocation();
    return a.get_y() + a.get_height() / 2;
  };
  EXPECT_NEAR(centreY("channel-1"), centreY("type-note"), 2);
  ut::resize(*f.window, 800, 240);
  EXPECT_FALSE(section->oneLine());
  // More than 20 pixels lower means a second line, well beyond the difference of 2 allowed above
  // for widgets on one line.
  EXPECT_GT(centreY("type-note"), centreY("channel-1") + 20);
}

// A language change sets every text again in place: the bar keeps its
// search, its toggles and its counts; the tiles read in the new language.
TEST(FilterBarUiTest, LanguageChangeRetranslatesInPlace) {
  BarFixture f;
  // Added to the same box as the bar to check that a widget outside the bar takes the new language
  // too.
  auto* keys = Gtk::manage(new LiveKeys());
  auto* box = dynamic_cast<Gtk::Box*>(f.window->get_child());
  box->pack_start(*keys, Gtk::PACK_SHRINK);
  // The channel is counted from 0 here, so {0, 60} is read out as C4 on channel 1.
  keys->setNotes({{0, 60}}, false);
  ut::press(*f.window, "filter-toggle");
  ut::press(*f.window, "channel-3");
  ut::typeText(*f.window, "hex-filter", "Volume");
  f.bar->setActiveNoteCount(2);
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(*f.window, "filter-toggle"), "Filter · 2 active");

  // The texts are provided before the change is announced, so whatever answers the announcement
  // already finds the new ones.
  provideLocalizations(*box, lookupAppLocalizations(Locale{"de"}));
  announceLanguageChange();
  ut::runUntilIdle();
  EXPECT_EQ(ut::textOf(*f.window, "filter-toggle"), "Filter · 2 aktiv");
  EXPECT_EQ(f.bar->activeNotesLabel().get_text(), "2 aktive Noten");
  EXPECT_EQ(ut::tooltipOf(*f.window, "channel-5"), "Kanal 5");
  EXPECT_EQ(ut::textOf(*f.window, "hex-filter"), "Volume");
  EXPECT_FALSE(ut::findAs<Gtk::ToggleButton>(*f.window, "channel-3")->get_active());
  // The list is the same as before the change only if the search and the channel setting both
  // stayed in force.
  EXPECT_EQ(f.filter.visibleSeqs(), only({3}));
  EXPECT_EQ(atkFirstChildName(*keys), "C4, Kanal 1");

  // Going back shows that the texts are looked up anew at each announcement, not replaced just
  // once.
  provideLocalizations(*box, lookupAppLocalizations(Locale{"en"}));
  announceLanguageChange();
  ut::runUntilIdle();
  EXPECT_EQ(ut::tooltipOf(*f.window, "channel-5"), "Channel 5");
}

TEST(FilterBarUiTest, Screenshots) {
  for (bool dark : {false, true}) {
    ut::applyTheme(dark);
    BarFixture f(1200, 160);
    ut::press(*f.window, "filter-toggle");
    pressAll(*f.window, {"channel-3", "channel-4", "type-clock"});
    ut::typeText(*f.window, "hex-filter", "90 3c");
    f.bar->setActiveNoteCount(4);
    ut::runUntilIdle();
    const auto path =
        ut::writePng(*f.window->get_child(), dark ? "monitor_filter_bar_dark" : "monitor_filter_bar_light");
    EXPECT_TRUE(std::filesystem::exists(path));
    // The chip that is off keeps the surface; a channel toggle that is on
    // is filled with its channel's colour (not the surface).
    auto* on = ut::find(*f.window, "channel-1").widget;
    auto* off = ut::find(*f.window, "channel-3").widget;
    // Three pixels in from the left edge at mid height lies on the toggle's background, clear of
    // the rounded corners and the number in the middle.
    const ut::Pixel pOn = ut::pixelAt(*on, 3, on->get_allocated_height() / 2);
    const ut::Pixel pOff = ut::pixelAt(*off, 3, off->get_allocated_height() / 2);
    // The colours are compared as a whole, so a difference in one component is enough.
    EXPECT_NE(std::tie(pOn.r, pOn.g, pOn.b), std::tie(pOff.r, pOff.g, pOff.b));
  }
  ut::applyTheme(false);
}

}  // namespace
}  // namespace qvr::ui
