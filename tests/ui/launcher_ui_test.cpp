// The real launcher under Xvfb: start-up log lines, screenshots of the main
// and the keyboard window, the window itself, two independent instances, and
// a bundle without the engine library.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include <X11/Xlib.h>

#include "tests/ui/app_process.h"

namespace qvr::apptest {
namespace {

// QVR_BUNDLE_DIR is a macro the build has to define; the last test copies parts of this bundle
// instead of changing it in place.
const fs::path kBundle = QVR_BUNDLE_DIR;
const fs::path kLauncher = kBundle / "midivelmora";

// Collects only the command's standard output and drops its exit status. A failed popen, a failed
// command and a command that prints nothing can all give an empty string, so callers that need a
// result test for that.
std::string run(const std::string& command) {
  std::string out;
  if (FILE* pipe = popen(command.c_str(), "r")) {
    char buffer[256];
    while (fgets(buffer, sizeof buffer, pipe)) out += buffer;
    pclose(pipe);
  }
  return out;
}

// Asks a window to close as a window manager does (WM_DELETE_WINDOW).
void closeAsTheUserDoes(const std::string& id) {
  Display* display = XOpenDisplay(nullptr);
  ASSERT_NE(display, nullptr);
  XEvent event{};
  event.xclient.type = ClientMessage;
  event.xclient.window = std::stoul(id);
  event.xclient.message_type = XInternAtom(display, "WM_PROTOCOLS", False);
  event.xclient.format = 32;
  event.xclient.data.l[0] = static_cast<long>(XInternAtom(display, "WM_DELETE_WINDOW", False));
  event.xclient.data.l[1] = CurrentTime;
  // With an empty event mask the X server delivers the event to the client that created the
  // window, whatever events that client selected.
  XSendEvent(display, event.xclient.window, False, NoEventMask, &event);
  XFlush(display);
  XCloseDisplay(display);
}

// Without a newline, find gives npos and substr returns the whole text; empty text stays empty.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// What GTK and GLib print about faults of the program ("Gtk-CRITICAL **",
// "GLib-GObject-WARNING **" ...).
std::string toolkitComplaints(const std::string& output) {
  std::string out;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);)
    if (line.find("-CRITICAL **") != std::string::npos ||
        line.find("-WARNING **") != std::string::npos)
      out += line + "\n";
  return out;
}

class LauncherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
    ASSERT_TRUE(fs::exists(kLauncher));
    home_ = makeScratch("launcher");
    shots_ = home_ / "shots";
  }
  // AppProcess drops inherited QVR_SCREENSHOT entries before it adds these, so settings from the
  // caller's shell cannot compete with them.
  std::vector<std::string> screenshotEnv() const {
    return {"QVR_SCREENSHOT_DIR=" + shots_.string(), "QVR_SCREENSHOT_SETTLE_MS=400"};
  }
  fs::path home_, shots_;
};

TEST_F(LauncherTest, MainWindowStartsLogsAndWritesItsScreenshot) {
  AppProcess app(kLauncher, {}, home_, screenshotEnv());
  // The file can exist before it is completely written, so the test also waits for the log line
  // about saving before it looks at the size or copies the picture.
  ASSERT_TRUE(AppProcess::waitFor([&] { return fs::exists(shots_ / "main.png"); }, 30s))
      << app.log();
  EXPECT_TRUE(AppProcess::waitFor([&] { return app.logHas("[screenshot] saved "); }, 5s));
  // One snapshot serves all the searches: log() reads the file anew on each call, and positions
  // can be compared only within the same string.
  const std::string log = app.log();
  const auto start = log.find("── session start ");
  const auto bridge = log.find("[bridge] engine library initialized");
  const auto main = log.find("[main] main isolate started (args: [])");
  const auto prefs =
      log.find("[prefs] loaded: uiMode=UiMode.simple theme=ThemeModePref.system scale=1.0");
  // These checks must come before the order checks. npos is the largest size_t, so a missing prefs
  // line would otherwise pass "main < prefs".
  ASSERT_NE(start, std::string::npos) << log;
  ASSERT_NE(bridge, std::string::npos) << log;
  ASSERT_NE(main, std::string::npos) << log;
  ASSERT_NE(prefs, std::string::npos) << log;
  EXPECT_LT(start, bridge);
  EXPECT_LT(bridge, main);
  EXPECT_LT(main, prefs);
  EXPECT_NE(log.find("[screenshot] saved " + (shots_ / "main.png").string()), std::string::npos);
  EXPECT_EQ(log.find("ERROR"), std::string::npos) << log;
  EXPECT_GT(fs::file_size(shots_ / "main.png"), 5000u);
  // Keep the picture with the other artefacts.
  fs::create_directories(QVR_ARTIFACTS_DIR);
  fs::copy_file(shots_ / "main.png", fs::path(QVR_ARTIFACTS_DIR) / "launcher-main.png",
                fs::copy_options::overwrite_existing);

  // The window: its title and default size (no window manager here, so the
  // plain title is used).
  const std::string ids = run("xdotool search --onlyvisible --name '^MIDI Velmora$'");
  ASSERT_FALSE(ids.empty());
  // The search prints one id per line; the first is used.
  const std::string geometry = run("xdotool getwindowgeometry " + ids.substr(0, ids.find('\n')));
  EXPECT_NE(geometry.find("Geometry: 1100x720"), std::string::npos) << geometry;
  EXPECT_TRUE(app.running());

  // Nothing is drawn with OpenGL, so no GL driver is loaded (a software one
  // alone keeps tens of megabytes resident).
  std::ifstream maps("/proc/" + std::to_string(app.pid()) + "/maps");
  // pid() turns to -1 once the process has been reaped, so after an early exit there is no such
  // file to open and the test stops here instead of passing on an empty list.
  ASSERT_TRUE(maps.is_open());
  for (std::string line; std::getline(maps, line);) {
    EXPECT_EQ(line.find("_dri.so"), std::string::npos) << line;
    EXPECT_EQ(line.find("libLLVM"), std::string::npos) << line;
    EXPECT_EQ(line.find("libGLX_mesa"), std::string::npos) << line;
  }
}

// Real keys through the X server: Ctrl+3 shows the Keyboard (which takes the
// keyboard focus), Ctrl+1 still reaches the window and selects Devices.
TEST_F(LauncherTest, PanelShortcutsReachTheWindowWhateverHasTheFocus) {
  AppProcess app(kLauncher, {}, home_, screenshotEnv());
  ASSERT_TRUE(AppProcess::waitFor([&] { return fs::exists(shots_ / "main.png"); }, 30s))
      << app.log();
  const std::string ids = run("xdotool search --onlyvisible --name '^MIDI Velmora$'");
  ASSERT_FALSE(ids.empty());
  const std::string id = ids.substr(0, ids.find('\n'));
  // The key commands below name no window, so the keys go to whichever has the focus; it has to be
  // here before the first one is sent.
  run("xdotool windowfocus --sync " + id);
  // Reads the panel back from the saved preferences, anew on each call. A missing file or key
  // gives -1, so polling can start before anything is written. The searched text is 17 characters
  // long, which puts atoi on the first digit: `"selectedPanel": 2,` gives 2.
  auto selected = [&] {
    std::ifstream in(app.prefsPath());
    std::stringstream s;
    s << in.rdbuf();
    const std::string text = s.str();
    const auto at = text.find("\"selectedPanel\": ");
    return at == std::string::npos ? -1 : std::atoi(text.c_str() + at + 17);
  };
  // Stored panel numbers count from zero, so Ctrl+3 is stored as 2 and Ctrl+1 as 0. Waiting for
  // the 2 first makes the later 0 a real change and not a leftover value.
  run("xdotool key --clearmodifiers ctrl+3");
  EXPECT_TRUE(AppProcess::waitFor([&] { return selected() == 2; }, 10s)) << app.log();
  run("xdotool key --clearmodifiers ctrl+1");
  EXPECT_TRUE(AppProcess::waitFor([&] { return selected() == 0; }, 10s)) << app.log();
  EXPECT_TRUE(app.running());
}

TEST_F(LauncherTest, KeyboardWindowIgnoresTheOtherOptions) {
  AppProcess app(kLauncher, {"--window=keyboard", "--open-settings"}, home_, screenshotEnv());
  ASSERT_TRUE(AppProcess::waitFor([&] { return fs::exists(shots_ / "keyboard.png"); }, 30s))
      << app.log();
  EXPECT_TRUE(AppProcess::waitFor([&] { return app.logHas("[screenshot] saved "); }, 5s));
  const std::string log = app.log();
  EXPECT_NE(log.find("[keyboard] keyboard window isolate started (args: [--window=keyboard, "
                     "--open-settings])"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("[main] "), std::string::npos);
  EXPECT_EQ(log.find("open preferences"), std::string::npos);
  EXPECT_FALSE(fs::exists(shots_ / "main.png"));
  fs::create_directories(QVR_ARTIFACTS_DIR);
  fs::copy_file(shots_ / "keyboard.png", fs::path(QVR_ARTIFACTS_DIR) / "launcher-keyboard.png",
                fs::copy_options::overwrite_existing);
}

// The keyboard window is titled as such, in the user's language, and sized
// for the piano; both windows close without a complaint of the toolkit.
TEST_F(LauncherTest, TheKeyboardWindowHasItsOwnTitleAndSizeAndWindowsCloseCleanly) {
  struct Case {
    std::vector<std::string> args;
    const char* language;
    const char* title;
    const char* geometry;
  };
  const Case cases[] = {
      {{"--window=keyboard"}, "en", "MIDI Velmora — Keyboard", "Geometry: 880x440"},
      {{"--window=keyboard"}, "de", "MIDI Velmora — Klaviatur", "Geometry: 880x440"},
      {{}, "en", "MIDI Velmora", "Geometry: 1100x720"},
  };
  for (const Case& c : cases) {
    // Each case gets its own home, so preferences from one language cannot carry over to the next.
    const fs::path home = makeScratch("launcher-close");
    fs::create_directories(home / "config" / "midivelmora");
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the program starts. For the second case it holds {"version": 2, "language":
    // "de"}.
    std::ofstream(home / "config" / "midivelmora" / "prefs.json")
        << R"({"version": 2, "language": ")" << c.language << R"("})";
    AppProcess app(kLauncher, c.args, home, {});
    std::string id;
    // The window is found by process id, not by title, so a wrong title shows up in the comparison
    // below and not as a timeout. execve keeps the pid that fork returned, so app.pid() is the
    // program's own.
    ASSERT_TRUE(AppProcess::waitFor(
        [&] {
          id = firstLine(
              run("xdotool search --onlyvisible --pid " + std::to_string(app.pid()) + " 2>/dev/null"));
          return !id.empty();
        },
        30s))
        << c.title << "\n" << app.diagnostics();
    EXPECT_EQ(firstLine(run("xdotool getwindowname " + id)), c.title);
    EXPECT_NE(run("xdotool getwindowgeometry " + id).find(c.geometry), std::string::npos)
        << c.title;
    std::this_thread::sleep_for(500ms);
    closeAsTheUserDoes(id);
    // Zero means a normal exit. A death by signal gives 128 plus its number, 139 for signal 11,
    // and -1 means the window did not end the program within 10 s.
    EXPECT_EQ(app.waitExit(10s), 0) << c.title << "\n" << app.diagnostics();
    // The process has ended by now, so its captured output is complete.
    EXPECT_EQ(toolkitComplaints(app.diagnostics()), "") << c.title;
  }
}

TEST_F(LauncherTest, TwoStartsAreTwoIndependentProcesses) {
  const fs::path otherHome = makeScratch("launcher2");
  // Neither start waits for the other, so the two start-ups overlap; separate homes keep their
  // logs, preferences and pictures apart.
  AppProcess first(kLauncher, {}, home_, screenshotEnv());
  AppProcess second(
      kLauncher, {}, otherHome,
      {"QVR_SCREENSHOT_DIR=" + (otherHome / "shots").string(), "QVR_SCREENSHOT_SETTLE_MS=400"});
  EXPECT_TRUE(AppProcess::waitFor([&] { return fs::exists(shots_ / "main.png"); }, 30s));
  EXPECT_TRUE(
      AppProcess::waitFor([&] { return fs::exists(otherHome / "shots" / "main.png"); }, 30s));
  // Checked after both pictures, so an instance that handed over to the other and exited would
  // fail here.
  EXPECT_TRUE(first.running());
  EXPECT_TRUE(second.running());
}

TEST_F(LauncherTest, WithoutTheEngineLibraryNothingIsShownAndTheFailureIsLogged) {
  // A bundle copy without qvr_core.so.
  const fs::path bundle = home_ / "bundle";
  fs::create_directories(bundle / "lib");
  // copy_file also copies the permissions, so the copy stays executable.
  fs::copy_file(kLauncher, bundle / "midivelmora");
  fs::copy_file(kBundle / "lib" / "libmidivelmora_app.so",
                bundle / "lib" / "libmidivelmora_app.so");
  fs::copy(kBundle / "assets", bundle / "assets", fs::copy_options::recursive);
  AppProcess app(bundle / "midivelmora", {}, home_, screenshotEnv());
  // Status 1 has to come from the program itself: a failed execve gives 127 and a program still
  // running gives -1. Since the process has ended, the log read next is final and the checks for
  // absent lines cover the whole run.
  EXPECT_EQ(app.waitExit(30s), 1);
  const std::string log = app.log();
  EXPECT_NE(log.find("[bridge] ERROR: engine library initialization failed: "), std::string::npos)
      << log;
  EXPECT_NE(log.find("qvr_core.so"), std::string::npos);
  EXPECT_EQ(log.find("[main] "), std::string::npos);
  EXPECT_FALSE(fs::exists(shots_ / "main.png"));
}

}  // namespace
}  // namespace qvr::apptest
