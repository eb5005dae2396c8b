// Shortcut labels for tooltips come from the accelerator table, as GTK
// labels accelerators (this needs a display: GTK reads the keymap).
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include "app/core/shortcuts.h"

namespace qvr::ui {
namespace {

class ShortcutsTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_TRUE(gtk_init_check(nullptr, nullptr)); }
};

TEST_F(ShortcutsTest, TooltipsShowTheFirstAcceleratorOfTheAction) {
  const std::vector<ActionAccels> table = {
      {"clear", {"<Primary>k"}},
      {"preferences", {"<Primary>comma"}},
      {"save-csv", {"<Primary><Shift>s"}},
      {"select-panel(0)", {"<Primary>1", "<Alt>1"}},
      {"record", {}},
  };
  struct Case {
    const char* action;
    const char* tooltip;
  };
  for (const Case& c : {
           Case{"clear", "Clear (Ctrl+K)"},
           Case{"preferences", "Clear (Ctrl+,)"},
           Case{"save-csv", "Clear (Shift+Ctrl+S)"},
           Case{"select-panel(0)", "Clear (Ctrl+1)"},
           Case{"record", "Clear"},   // declared without an accelerator
           Case{"missing", "Clear"},  // not in the table
       })
    EXPECT_EQ(withShortcut("Clear", table, c.action), c.tooltip) << c.action;
}

TEST_F(ShortcutsTest, AnAcceleratorGtkCannotParseHasNoLabel) {
  EXPECT_EQ(accelLabel("<Primary>"), "");
  EXPECT_EQ(accelLabel("not a key"), "");
  EXPECT_EQ(withShortcut("Find", {{"find", {"<Bogus>"}}}, "find"), "Find");
}

}  // namespace
}  // namespace qvr::ui
