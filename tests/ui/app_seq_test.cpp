// The real application under Xvfb against the real ALSA sequencer (VM rig):
// it connects the inputs it finds by itself within a few seconds and never
// listens to the source it publishes itself; started before the sequencer
// exists, it says so once and finds the sequencer when its module is loaded.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <regex>

#include "tests/ui/app_process.h"

namespace qvr::apptest {
namespace {

const fs::path kLauncher = fs::path(QVR_BUNDLE_DIR) / "midivelmora";

TEST(AppSeqTest, AutoConnectsMidiThroughButNotItsOwnSource) {
  if (!fs::exists("/dev/snd/seq")) GTEST_SKIP() << "no ALSA sequencer here (run in the VM rig)";
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  const fs::path home = makeScratch("app-seq");
  // Publishing the application's own source at start, automatic connection on.
  fs::create_directories(home / "config" / "midivelmora");
  std::ofstream(home / "config" / "midivelmora" / "prefs.json")
      << R"({"version": 2, "publishSource": true, "autoConnectInputs": true})";
  AppProcess app(kLauncher, {}, home);
  ASSERT_TRUE(AppProcess::waitFor(
      [&] { return app.logHas("connect_input: OK ") && app.logHas("port=14:0"); }, 120s))
      << app.diagnostics();
  ASSERT_TRUE(
      AppProcess::waitFor([&] { return app.logHas("source published 'MIDI Velmora'"); }, 60s))
      << app.diagnostics();
  // Two more automatic passes (the emulated machine is slow).
  std::this_thread::sleep_for(6000ms);
  const std::string log = app.log();
  std::smatch m;
  ASSERT_TRUE(std::regex_search(
      log, m, std::regex(R"(source published 'MIDI Velmora' id=["']?([0-9]+:[0-9]+))")))
      << app.diagnostics();
  const std::string own = m[1];
  EXPECT_EQ(log.find("connect_input: connecting port=" + own + "\n"), std::string::npos) << log;
  EXPECT_EQ(log.find("port=" + own + "\n"), std::string::npos) << log;
  EXPECT_TRUE(app.running());
}

std::string readAll(const fs::path& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

size_t linesWith(const std::string& text, const std::string& needle) {
  std::istringstream in(text);
  size_t n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// The sequencer's module is loaded while the program runs: one line about the
// missing sequencer in all that time, the program's client on the sequencer
// within 2 s of the load, and Midi Through connected by itself.
TEST(AppSeqTest, FindsASequencerLoadedAfterStart) {
  if (std::getenv("QVR_IN_SEQVM") == nullptr) {
    GTEST_SKIP() << "unloads and loads kernel modules: only in the VM rig";
  }
  ASSERT_NE(std::getenv("DISPLAY"), nullptr) << "run under xvfb-run";
  // The modules come back at the end whatever happens, for the tests after.
  struct Reload {
    ~Reload() { (void)std::system("modprobe snd-seq-dummy"); }
  } reload;
  if (fs::exists("/dev/snd/seq")) {
    ASSERT_EQ(std::system("modprobe -r snd-seq-dummy"), 0);
  }
  ASSERT_FALSE(fs::exists("/dev/snd/seq"));

  const fs::path home = makeScratch("app-noseq");
  fs::create_directories(home / "config" / "midivelmora");
  std::ofstream(home / "config" / "midivelmora" / "prefs.json")
      << R"({"version": 2, "autoConnectInputs": true})";
  AppProcess app(kLauncher, {}, home);
  const fs::path out = home / "app.out";
  ASSERT_TRUE(AppProcess::waitFor([&] { return linesWith(readAll(out), "snd_seq_open") > 0; }, 120s))
      << app.diagnostics();
  // Whatever the program tries meanwhile writes no further line.
  std::this_thread::sleep_for(8000ms);
  EXPECT_EQ(linesWith(readAll(out), "ALSA"), 1u) << app.diagnostics();

  ASSERT_EQ(std::system("modprobe snd-seq-dummy"), 0);
  const auto loaded = std::chrono::steady_clock::now();
  const bool found = AppProcess::waitFor(
      [] { return readAll("/proc/asound/seq/clients").find("\"MIDI Velmora\"") != std::string::npos; },
      10s);
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - loaded).count();
  std::printf("the program's client on the sequencer %.3f s after the module was loaded\n",
              seconds);
  ASSERT_TRUE(found) << app.diagnostics();
  EXPECT_LE(seconds, 2.0);
  // No periodic pass runs: the ports of the new sequencer are announced to
  // the program, and its automatic connection takes 14:0 then.
  EXPECT_TRUE(AppProcess::waitFor(
      [&] { return app.logHas("connect_input: OK ") && app.logHas("port=14:0"); }, 10s))
      << app.diagnostics();
  std::printf("14:0 connected %.3f s after the module was loaded\n",
              std::chrono::duration<double>(std::chrono::steady_clock::now() - loaded).count());
  EXPECT_EQ(linesWith(readAll(out), "ALSA"), 1u) << app.diagnostics();
  EXPECT_TRUE(app.running());
}

}  // namespace
}  // namespace qvr::apptest
