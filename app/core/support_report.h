// Help requests and support reports as mail links to the maker's support
// address: nothing is sent by the application; the desktop's mail program
// opens with the prepared message and the user sends it.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "app/base/async.h"
#include "app/base/product.h"
#include "app/core/preferences.h"

namespace qvr::ui {

class AppLog;

// Application identity used in support texts.
inline constexpr std::string_view kAppName = kProductName;
inline constexpr std::string_view kAppVersion = "2.0.1";

// Addresses fixed when the application is built (CMake cache variables
// QVR_SUPPORT_EMAIL, QVR_MAKER_URL, QVR_PRIVACY_URL).
std::string_view supportAddress();
std::string_view makerUrl();
std::string_view privacyUrl();

// The constant record handed to the Support tab.
struct SupportConfig {
  std::string supportAddress;
  std::string helpSubject;
  std::string reportSubject;
  // Sections of the report that need the engine (the MIDI graph): read when
  // a report is made; none when nobody gives them.
  std::function<Task<std::string>()> engineSections;

  // The build's address with the standard subjects.
  static SupportConfig standard();
};

// "linux <os version> (<UI runtime version>, <host name>)", or
// "unknown platform" when a part cannot be obtained.
std::string platformDescription();

// The last 200 lines of the log file, joined with line feeds; "" when the
// file does not exist or cannot be read. The rotated file is not read.
std::string readLog(const AppLog& log);
std::string readLog(const std::filesystem::path& path);

// Form-style query-component encoding: letters, digits and "-._~" stay, a
// blank becomes "+", every other byte of the UTF-8 text becomes %XX.
std::string formEncode(std::string_view text);

class SupportReport {
 public:
  explicit SupportReport(SupportConfig config = SupportConfig::standard())
      : config_(std::move(config)) {}

  // The last 120 lines of a text (the text itself when it has fewer).
  static std::string tail(std::string_view text);
  // The report text: identity, platform, main settings, the sections of
  // `engineSections` (each beginning "## ") and the log tail.
  static std::string build(std::string_view logTail, std::string_view platform,
                           const AppPreferences& preferences,
                           std::string_view engineSections = {});

  // The section on ports that came and went, from a timeline's text (one line
  // per change, oldest first): its newest kTimelineLines lines.
  static constexpr std::size_t kTimelineLines = 50;
  static std::string timelineSection(std::string_view timelineText);

  std::string reportMailtoUrl(std::string_view body) const;
  std::string helpMailtoUrl() const;

 private:
  std::string mailto(std::string_view subject, std::string_view body) const;

  SupportConfig config_;
};

}  // namespace qvr::ui
