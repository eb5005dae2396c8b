// What the preferences dialog tests share besides the interface test
// harness: the scratch directory and file helpers of the preferences tests,
// and a URL launcher that records the links it is asked to open.
#pragma once

#include <string>
#include <vector>

#include "app/base/async.h"
#include "app/core/desktop_services.h"
#include "app/core/tests/prefs_test_support.h"

namespace qvr::ui::testing {

// Records every link; fails with `failure` when it is set, as a desktop
// without a handler does.
class RecordingUrlLauncher final : public UrlLauncher {
 public:
  std::vector<std::string> opened;
  std::string failure;

  Task<void> openUrl(std::string url) override {
    opened.push_back(url);
    // Answers from the main loop, as the desktop does.
    Task<void> turn = yieldToMainLoop();
    co_await std::move(turn);
    if (!failure.empty()) throw UrlLaunchError(failure);
  }
};

}  // namespace qvr::ui::testing
