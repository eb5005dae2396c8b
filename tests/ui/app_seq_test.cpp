// The real application under Xvfb against the real ALSA sequencer (VM rig):
// it connects the inputs it finds by itself within a few seconds and never
// listens to the source it publishes itself.
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qvr::apptest
