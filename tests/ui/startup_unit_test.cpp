// Launch options, log-line formats, the screenshot settle time and the
// window channel's argument rules (no display needed).
#include <gtest/gtest.h>

#include "app/main/screenshot.h"
#include "app/main/startup.h"
#include "app/main/window_channel.h"

namespace qvr::ui {
namespace {

// Calls the option, log-format, screenshot and channel helpers directly and compares their results
// with literal values. Options are checked in two steps: first the raw text found for a name, then
// the preferences that result when such texts are laid over stored ones. Most of the cases are
// about bad input, which has to end in a fallback value, a null result or one specific exception.
// The channel test also relies on order, as its handler is installed, used and removed again
// before the test returns.
TEST(LaunchArgsTest, ValueOptionsAreFoundByPrefixAndTheFirstWins) {
  const std::vector<std::string> args = {"--lang=fr", "--panelx=3", "--panel=2", "--lang=de",
                                         "--theme"};
  EXPECT_EQ(launchArg(args, "lang"), "fr");
  EXPECT_EQ(launchArg(args, "panel"), "2");
  EXPECT_EQ(launchArg(args, "theme"), std::nullopt);
  EXPECT_EQ(launchArg({"--ui-mode="}, "ui-mode"), "");
}

TEST(LaunchArgsTest, OverridesOnlyValidValues) {
  AppPreferences stored;
  stored.selectedPanel = 1;
  stored.uiMode = UiMode::simple;
  stored.themeMode = ThemeModePref::light;
  stored.language = "it";
  struct Case {
    std::vector<std::string> args;
    int panel;
    UiMode mode;
    ThemeModePref theme;
    std::string language;
  };
  // Text must match in full: "2x" leaves panel 1 in place and "Advanced" is not "advanced". Panel
  // numbers are not range-checked here, so 9 and -1 pass through, and so does the language "xx".
  const Case cases[] = {
      {{}, 1, UiMode::simple, ThemeModePref::light, "it"},
      {{"--panel=abc"}, 1, UiMode::simple, ThemeModePref::light, "it"},
      {{"--panel=2x"}, 1, UiMode::simple, ThemeModePref::light, "it"},
      {{"--panel=9"}, 9, UiMode::simple, ThemeModePref::light, "it"},
      {{"--panel=-1"}, -1, UiMode::simple, ThemeModePref::light, "it"},
      {{"--ui-mode=Advanced"}, 1, UiMode::simple, ThemeModePref::light, "it"},
      {{"--ui-mode=advanced"}, 1, UiMode::advanced, ThemeModePref::light, "it"},
      {{"--theme=dark"}, 1, UiMode::simple, ThemeModePref::dark, "it"},
      {{"--theme=blue"}, 1, UiMode::simple, ThemeModePref::light, "it"},
      {{"--theme=system"}, 1, UiMode::simple, ThemeModePref::system, "it"},
      {{"--lang=ja", "--lang=de"}, 1, UiMode::simple, ThemeModePref::light, "ja"},
      {{"--lang=xx"}, 1, UiMode::simple, ThemeModePref::light, "xx"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(renderArgs(c.args));
    AppPreferences out = applyLaunchArgs(stored, c.args);
    EXPECT_EQ(out.selectedPanel, c.panel);
    EXPECT_EQ(out.uiMode, c.mode);
    EXPECT_EQ(out.themeMode, c.theme);
    EXPECT_EQ(out.language, c.language);
    // Nothing else changes.
    EXPECT_EQ(out.copyWith({.themeMode = stored.themeMode,
                            .uiMode = stored.uiMode,
                            .selectedPanel = stored.selectedPanel,
                            .language = stored.language}),
              stored);
  }
}

TEST(StartupTextTest, ArgumentsAndScaleAreRenderedForTheLog) {
  EXPECT_EQ(renderArgs({}), "[]");
  EXPECT_EQ(renderArgs({"--window=keyboard", "--lang=de"}), "[--window=keyboard, --lang=de]");
  // At least one decimal is kept, so 2 becomes "2.0", but 1.25 is not shortened.
  EXPECT_EQ(formatScale(1.0), "1.0");
  EXPECT_EQ(formatScale(2), "2.0");
  EXPECT_EQ(formatScale(1.25), "1.25");
  EXPECT_EQ(formatScale(0.8), "0.8");
}

TEST(ScreenshotTest, SettleTimeDefaultsTo1500) {
  EXPECT_EQ(screenshotSettleMs(nullptr), 1500);
  EXPECT_EQ(screenshotSettleMs("abc"), 1500);
  EXPECT_EQ(screenshotSettleMs("12x"), 1500);
  EXPECT_EQ(screenshotSettleMs(""), 1500);
  EXPECT_EQ(screenshotSettleMs("250"), 250);
  // Zero is a valid wait and must not be taken for a missing value.
  EXPECT_EQ(screenshotSettleMs("0"), 0);
}

TEST(ScreenshotTest, UnmountedKeyFails) {
  ScreenshotKey key;
  try {
    captureBoundaryPng(key);
    // Reached only when nothing was thrown; FAIL then records the failure and leaves the test.
    FAIL() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Screenshot key not mounted (context == null)");
  }
}

TEST(WindowChannelTest, ArgumentsOfTheWrongTypeCountAsFalseOrMissing) {
  MethodCall call{"toggleAlwaysOnTop", {{"on", "yes"}, {"name", 3}, {"visible", true}}};
  EXPECT_FALSE(call.boolArg("on"));
  EXPECT_TRUE(call.boolArg("visible"));
  EXPECT_FALSE(call.boolArg("missing"));
  EXPECT_EQ(call.textArg("name"), nullptr);
  // The arguments are an array here, so a lookup by key has to check for an object first;
  // nlohmann::json throws when an array is indexed by a string.
  MethodCall notAMap{"menuAction", nlohmann::json::array({1, 2})};
  EXPECT_FALSE(notAMap.boolArg("on"));
  EXPECT_EQ(notAMap.textArg("name"), nullptr);

  MethodChannel& channel = MethodChannel::named("test/channel");
  EXPECT_TRUE(channel.invoke("anything").is_null());
  std::string seen;
  // The handler holds a reference to the local seen, so it must be cleared before this test
  // returns.
  channel.setHandler([&](const MethodCall& c) {
    seen = c.method;
    return nlohmann::json();
  });
  EXPECT_TRUE(channel.invoke("appBecameActive").is_null());
  EXPECT_EQ(seen, "appBecameActive");
  channel.setHandler({});
  EXPECT_FALSE(channel.hasHandler());
}

}  // namespace
}  // namespace qvr::ui
