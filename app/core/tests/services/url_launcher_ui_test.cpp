// Opening links through the desktop's real default-handler lookup, under X.
// The test gives GIO a desktop of its own (XDG directories in a scratch
// folder): no handler for mail links, and one registered handler for the
// scheme "qvrtest" that writes the link it receives to a file.
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "app/core/desktop_services.h"
#include "app/core/support_report.h"
#include "app/core/tests/services/services_test_support.h"

namespace qvr::ui {
namespace {

using testing::ScratchDir;
using testing::taggedLines;
namespace fs = std::filesystem;

class UrlLauncherTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    scratch = new ScratchDir();
    const fs::path root = scratch->path();
    fs::create_directories(root / "data" / "applications");
    fs::create_directories(root / "config");
    fs::create_directories(root / "system");
    received = root / "received.txt";

    const fs::path handler = root / "handler.sh";
    std::ofstream(handler) << "#!/bin/sh\nprintf '%s' \"$1\" > '" << received.string()
                           << ".part' && mv '" << received.string() << ".part' '"
                           << received.string() << "'\n";
    fs::permissions(handler, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                 fs::perms::others_read | fs::perms::others_exec);
    std::ofstream(root / "data" / "applications" / "qvr-test-handler.desktop")
        << "[Desktop Entry]\nType=Application\nName=QVR test handler\nExec=" << handler.string()
        << " %u\nMimeType=x-scheme-handler/qvrtest;\nNoDisplay=true\n";
    std::ofstream(root / "config" / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/qvrtest=qvr-test-handler.desktop\n";

    setenv("XDG_DATA_HOME", (root / "data").c_str(), 1);
    setenv("XDG_DATA_DIRS", (root / "system").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (root / "config").c_str(), 1);
    setenv("XDG_CONFIG_DIRS", (root / "system").c_str(), 1);
    unsetenv("BROWSER");
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr)) << "no display (run under Xvfb)";
  }
  static void TearDownTestSuite() { delete scratch; }

  static inline ScratchDir* scratch = nullptr;
  static inline fs::path received;
};

TEST_F(UrlLauncherTest, MailLinkWithoutHandlerFailsAfterItsLogLine) {
  ScratchDir logDir;
  AppLog log(logDir.path());
  RealUrlLauncher launcher(nullptr, log);
  const std::string url = "mailto:support@example.org?subject=MIDI+Velmora+%E2%80%94+Help&body=a+b";
  try {
    blockOn(launcher.openUrl(url));
    ADD_FAILURE() << "a mail link opened without a mail handler";
  } catch (const UrlLaunchError& e) {
    EXPECT_EQ(std::string(e.what()), "no handler for " + url);
  }
  EXPECT_EQ(taggedLines(log, "url"),
            std::vector<std::string>{"openUrl " + url + " FAILED: no handler for " + url});
}

// A report quotes the log's tail; the log keeps a mail link without its
// body, so report after report stays the same size instead of quoting the
// one before it.
TEST_F(UrlLauncherTest, SupportReportsDoNotQuoteEarlierReports) {
  ScratchDir logDir;
  AppLog log(logDir.path());
  RealUrlLauncher launcher(nullptr, log);
  SupportReport report;
  std::vector<std::size_t> sizes;
  for (int round = 0; round < 4; ++round) {
    const std::string body = SupportReport::build(SupportReport::tail(readLog(log)), "linux test",
                                                  AppPreferences{});
    sizes.push_back(body.size());
    const std::string url = report.reportMailtoUrl(body);
    EXPECT_THROW(blockOn(launcher.openUrl(url)), UrlLaunchError);  // no mail handler here
    const auto lines = taggedLines(log, "url");
    ASSERT_FALSE(lines.empty());
    // Subject and the body's first 80 characters, then "…".
    const std::string& line = lines.back();
    EXPECT_NE(line.find("subject=MIDI+Velmora+%E2%80%94+Support+Report&body="), std::string::npos);
    EXPECT_LT(line.size(), 2 * (url.find("&body=") + 6 + 80 + 60)) << line;
    EXPECT_EQ(linkForLog(url), url.substr(0, url.find("&body=") + 6 + 80) + "…");
  }
  // Each report grows by the same short log lines, never by a whole report.
  EXPECT_LT(sizes[3] - sizes[2], 1000u);
  EXPECT_LE(sizes[3] - sizes[2], sizes[2] - sizes[1] + 16);
  // Other links and short bodies are logged whole.
  EXPECT_EQ(linkForLog("https://example.org/?body=" + std::string(200, 'x')),
            "https://example.org/?body=" + std::string(200, 'x'));
  EXPECT_EQ(linkForLog("mailto:a@b?subject=x&body=short"), "mailto:a@b?subject=x&body=short");
}

TEST_F(UrlLauncherTest, RegisteredHandlerReceivesTheLink) {
  ScratchDir logDir;
  AppLog log(logDir.path());
  RealUrlLauncher launcher(nullptr, log);
  const std::string url = "qvrtest:hello?x=1";
  blockOn(launcher.openUrl(url));
  EXPECT_EQ(taggedLines(log, "url"), std::vector<std::string>{"openUrl " + url});

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!fs::exists(received) && std::chrono::steady_clock::now() < deadline) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_TRUE(fs::exists(received)) << "the handler never ran";
  std::ifstream in(received);
  std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(got, url);
}

TEST_F(UrlLauncherTest, TextThatIsNoLinkFailsWithLogLine) {
  ScratchDir logDir;
  AppLog log(logDir.path());
  RealUrlLauncher launcher(nullptr, log);
  EXPECT_THROW(blockOn(launcher.openUrl("no link at all")), UrlLaunchError);
  const auto lines = taggedLines(log, "url");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("openUrl no link at all FAILED: invalid link: ", 0), 0u) << lines[0];
}

}  // namespace
}  // namespace qvr::ui
