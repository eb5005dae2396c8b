// The generated stylesheet in GTK and the shared components' layout rules,
// on real widgets under Xvfb.
#include <gtest/gtest.h>

#include "app/widgets/count_badge.h"
#include "app/widgets/empty_hint.h"
#include "app/widgets/event_dot.h"
#include "app/widgets/form_row.h"
#include "app/widgets/header_action.h"
#include "app/widgets/hover_row.h"
#include "app/widgets/panel_header.h"
#include "app/widgets/status_pill.h"
#include "app/theme/theme.h"
#include "tests/harness/uitest.h"

namespace qvr::ui {
namespace {

namespace t = qvr::uitest;

// Builds real widgets, places them in a test window, lets the main loop settle and then reads
// allocations, tooltips, style classes or pixels. Every test starts from the light theme at scale
// 1, so a theme or scale set by an earlier test does not leak in. Tests that need another one
// apply it before they create their widgets. After a new size request the loop has to run again
// before the layout can be read. Tests that open a window close it at their end.
class ThemeUiTest : public ::testing::Test {
 protected:
  void SetUp() override { t::applyTheme(false, 1.0); }
};

TEST_F(ThemeUiTest, StylesheetParsesCleanlyInEveryThemeAndScale) {
  for (bool dark : {false, true}) {
    // 0.8 and 2.0 are the limits that clampScale allows; with both themes this gives eight
    // stylesheets.
    for (double scale : {0.8, 1.0, 1.25, 2.0}) {
      t::applyTheme(dark, scale);
      EXPECT_EQ(Theme::get().cssErrors(), "") << (dark ? "dark" : "light") << " @" << scale;
    }
  }
}

// The status of a header shows from 420 logical pixels; actions turn into
// icon buttons below compactBelow.
TEST_F(ThemeUiTest, PanelHeaderStatusAndCompactRules) {
  auto* status = Gtk::manage(new Gtk::Label("3 inputs connected"));
  auto* action = new HeaderAction(
      "refresh", "Refresh", [] {}, "Reload", "refresh-action");
  // The last argument, 500, is the compactBelow width, so the widths 419, 420 and 500 used below
  // meet both limits.
  auto* header = new PanelHeader("Devices", "Ports of the sequencer", status, {}, {action}, 500);
  auto* box = Gtk::manage(new Gtk::Box());
  box->pack_start(*header, Gtk::PACK_SHRINK);
  header->set_size_request(419, -1);
  auto& w = t::window(box, 700, 200);
  // Start alignment keeps the header from being stretched, so its size request decides its width.
  header->set_halign(Gtk::ALIGN_START);
  t::runUntilIdle();
  // A size request is only a minimum. If the content forced a wider header, the checks at the 420
  // limit would prove nothing.
  EXPECT_EQ(header->get_allocated_width(), 419);
  EXPECT_FALSE(header->statusShown());
  EXPECT_TRUE(header->isCompact());
  EXPECT_TRUE(action->isCompact());
  EXPECT_EQ(t::tooltipOf(w, "refresh-action"), "Reload");

  header->set_size_request(420, -1);
  t::runUntilIdle();
  // 420 itself already counts as wide enough for the status, while the actions stay compact until
  // 500.
  EXPECT_TRUE(header->statusShown());
  EXPECT_TRUE(header->isCompact());

  header->set_size_request(500, -1);
  t::runUntilIdle();
  EXPECT_FALSE(header->isCompact());
  EXPECT_FALSE(action->isCompact());
  EXPECT_EQ(action->labelText(), "Refresh");
  EXPECT_EQ(t::tooltipOf(*header->get_children()[0]), "Ports of the sequencer");
  t::closeWindow(w);
}

// The width rule is in logical pixels: at scale 2 the header needs 840.
TEST_F(ThemeUiTest, PanelHeaderRuleIsLogicalAtScaleTwo) {
  t::applyTheme(false, 2.0);
  // With compactBelow at 0 no width is small enough for compact mode, which leaves the status rule
  // alone under test.
  auto* header = new PanelHeader("Devices", "", Gtk::manage(new Gtk::Label("status")), {}, {}, 0);
  auto* box = Gtk::manage(new Gtk::Box());
  box->pack_start(*header, Gtk::PACK_SHRINK);
  // 839 / 2 is 419.5 logical pixels, just short of 420; 840 / 2 meets it exactly.
  header->set_size_request(839, -1);
  auto& w = t::window(box, 1000, 200);
  t::runUntilIdle();
  EXPECT_FALSE(header->statusShown());
  header->set_size_request(840, -1);
  t::runUntilIdle();
  EXPECT_TRUE(header->statusShown());
  t::closeWindow(w);
}

TEST_F(ThemeUiTest, FormRowStacksBelow460) {
  auto* control = new Gtk::Switch();
  control->set_name("row-switch");
  auto* row = new FormRow("Connect inputs automatically", "Every input is monitored", control);
  auto* box = Gtk::manage(new Gtk::Box());
  box->pack_start(*row, Gtk::PACK_SHRINK);
  row->set_size_request(459, -1);
  auto& w = t::window(box, 700, 300);
  t::runUntilIdle();
  EXPECT_TRUE(row->isStacked());
  Gtk::Allocation labelAlloc = row->label().get_allocation();
  Gtk::Allocation controlAlloc = control->get_allocation();
  // Stacked means that the control starts at or below the label's bottom edge.
  EXPECT_GE(controlAlloc.get_y(), labelAlloc.get_y() + labelAlloc.get_height());

  row->set_size_request(460, -1);
  t::runUntilIdle();
  EXPECT_FALSE(row->isStacked());
  // Both allocations are copies taken before the resize, so they have to be read again.
  controlAlloc = control->get_allocation();
  labelAlloc = row->label().get_allocation();
  EXPECT_GT(controlAlloc.get_x(), labelAlloc.get_x() + labelAlloc.get_width());
  EXPECT_EQ(row->help().get_text(), "Every input is monitored");
  t::closeWindow(w);
}

TEST_F(ThemeUiTest, FormRowWithFiniteLabelWidthGivesTheControlTheRest) {
  auto* entry = new Gtk::Entry();
  auto* row = new FormRow("Name", "", entry, 160);
  auto* box = Gtk::manage(new Gtk::Box());
  // Expanding lets the row take the full 600 pixels of the window, which the width sum below
  // depends on.
  box->pack_start(*row, Gtk::PACK_EXPAND_WIDGET);
  auto& w = t::window(box, 600, 200);
  t::runUntilIdle();
  ASSERT_FALSE(row->isStacked());
  // An empty help text hides its label.
  EXPECT_FALSE(row->help().get_visible());
  Gtk::Allocation a = entry->get_allocation();
  // 600 wide minus the 12 + 12 inset, the 160 label column and the 12 gap.
  EXPECT_NEAR(a.get_width(), 600 - 24 - 160 - 12, 2);
  t::closeWindow(w);
}

// Dark theme: the pill's dot takes the dark palette's success colour.
TEST_F(ThemeUiTest, StatusPillUsesThePaletteOfTheActiveTheme) {
  for (bool dark : {false, true}) {
    t::applyTheme(dark, 1.0);
    auto* pill = new StatusPill("Connected", true);
    auto* box = Gtk::manage(new Gtk::Box());
    box->pack_start(*pill, Gtk::PACK_SHRINK);
    auto& w = t::window(box, 300, 80);
    t::runUntilIdle();
    // The dot sits after 1 px border and 8 px inset, vertically centred.
    auto* dot = pill->get_children()[0];
    Gtk::Allocation d = dot->get_allocation();
    // Allocations are relative to the enclosing GDK window, so the pill's own origin is subtracted
    // to get a point inside the pill. The extra 3 pixels move from the dot's corner into its
    // filled area.
    t::Pixel p = t::pixelAt(*pill, d.get_x() - pill->get_allocation().get_x() + 3,
                            d.get_y() - pill->get_allocation().get_y() + 3);
    Color expected = dark ? Palette::dark().success : Palette::light().success;
    // The tolerance of 12 per channel leaves room for blending at the dot's edge.
    EXPECT_NEAR(p.r, expected.r, 12) << (dark ? "dark" : "light");
    EXPECT_NEAR(p.g, expected.g, 12);
    EXPECT_NEAR(p.b, expected.b, 12);
    // The same widget is switched over in place; both the flag and the style class have to follow.
    pill->set("Off", false);
    EXPECT_FALSE(pill->isActive());
    EXPECT_TRUE(pill->get_style_context()->has_class("qvr-inactive"));
    t::closeWindow(w);
  }
}

TEST_F(ThemeUiTest, HoverRowHighlightsAndTaps) {
  int taps = 0;
  // The callback refers to the local taps, so the window is closed before the test returns.
  auto* row = new HoverRow(Gtk::manage(new Gtk::Label("Midi Through Port-0")), [&] { ++taps; });
  row->set_name("port-row");
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  box->pack_start(*row, Gtk::PACK_SHRINK);
  auto& w = t::window(box, 400, 120);
  t::hover(*row, true);
  EXPECT_TRUE(row->isHovered());
  // The highlight class sits on the inner widget, so a style rule for it has to target that one
  // and not the row.
  EXPECT_TRUE(row->inner().get_style_context()->has_class("qvr-hover"));
  // The press finds its target by widget name, which is why the row was named above.
  t::press(w, "port-row");
  EXPECT_EQ(taps, 1);
  t::hover(*row, false);
  EXPECT_FALSE(row->isHovered());
  t::closeWindow(w);
}

TEST_F(ThemeUiTest, ComponentsRenderAndScale) {
  t::applyTheme(false, 2.0);
  auto* badge = new CountBadge(42);
  auto* dot = new EventDot(EventColors::of("note_on"), true);
  auto* hint = new EmptyHint("No ports");
  auto* box = Gtk::manage(new Gtk::Box(Gtk::ORIENTATION_VERTICAL));
  box->pack_start(*badge, Gtk::PACK_SHRINK);
  box->pack_start(*dot, Gtk::PACK_SHRINK);
  box->pack_start(*hint, Gtk::PACK_SHRINK);
  auto& w = t::window(box, 300, 200);
  EXPECT_EQ(t::textOf(*badge), "42");
  // The requested size is read only to be printed if the height check fails.
  int rw = 0, rh = 0;
  dot->get_size_request(rw, rh);
  EXPECT_EQ(dot->get_allocated_height(), 16)
      << rw << "x" << rh << " visible " << dot->get_visible();
  // The dot is 16 pixels high at scale 2, so y = 8 is its middle; half the allocated width finds
  // the centre even when the box stretches the dot sideways.
  t::Pixel p = t::pixelAt(*dot, dot->get_allocated_width() / 2, 8);
  // 0xB9 is the green channel of the note_on colour #3FB96A.
  EXPECT_NEAR(p.g, 0xB9, 12);
  // The colour stays the same and only the flag changes, so the next pixel shows the effect of
  // switching off.
  dot->set(EventColors::of("note_on"), false);
  // Off: the window's background shows through.
  EXPECT_EQ(t::pixelAt(*dot, dot->get_allocated_width() / 2, 8).g, Palette::light().bg.g);
  EXPECT_EQ(t::textOf(*hint), "No ports");
  t::closeWindow(w);
}

}  // namespace
}  // namespace qvr::ui
