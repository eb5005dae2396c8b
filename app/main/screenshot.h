// Screenshots of the window content: the repaint boundary that carries the
// screenshot key, its PNG rendering, and the start-up hook driven by
// QVR_SCREENSHOT_DIR / QVR_SCREENSHOT_SETTLE_MS.
#pragma once

#include <gtkmm.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/base/async.h"

namespace qvr::ui {

class AppLog;
class RepaintBoundary;

// Identifies the repaint boundary that a screenshot captures. Copies share
// one slot; the boundary fills it while it lives.
class ScreenshotKey {
 public:
  ScreenshotKey() : slot_(std::make_shared<Gtk::Widget*>(nullptr)) {}
  Gtk::Widget* widget() const { return *slot_; }

 private:
  friend class RepaintBoundary;
  std::shared_ptr<Gtk::Widget*> slot_;
};

// The widget whose drawing a screenshot records.
class RepaintBoundary : public Gtk::EventBox {
 public:
  explicit RepaintBoundary(ScreenshotKey key);
  ~RepaintBoundary() override;

 private:
  ScreenshotKey key_;
};

// PNG bytes of the key's boundary; throws std::runtime_error with
// "Screenshot key not mounted (context == null)" when nothing carries the key.
std::vector<std::uint8_t> captureBoundaryPng(const ScreenshotKey& key);

// Creates the parent directory (with its ancestors), writes the bytes and
// returns the path; throws std::system_error on failure.
std::filesystem::path savePng(const std::vector<std::uint8_t>& bytes,
                              const std::filesystem::path& path);

// When QVR_SCREENSHOT_DIR is set and not blank: waits QVR_SCREENSHOT_SETTLE_MS
// (default 1500) and writes <dir>/<name>.png, falling back to
// <tmp>/qvr_<name>.png. Logs under "screenshot"; never fails.
Task<void> maybeScreenshot(ScreenshotKey key, AppLog& log, std::string name);

// The settle time from the environment text (default 1500 when unset or not
// an integer).
int screenshotSettleMs(const char* value);

}  // namespace qvr::ui
