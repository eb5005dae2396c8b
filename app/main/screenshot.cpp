/*
 * Renders the widget registered under a ScreenshotKey to PNG and writes it to disk. A
 * RepaintBoundary enters itself in the key's shared slot while it lives; maybeScreenshot() waits,
 * captures through that slot and saves, turning errors from these steps into log entries.
 */
#include "app/main/screenshot.h"

#include <fmt/format.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <stdexcept>
#include <system_error>

#include "app/core/app_log.h"
#include "app/main/startup.h"
#include "app/theme/render.h"

namespace qvr::ui {

RepaintBoundary::RepaintBoundary(ScreenshotKey key) : key_(std::move(key)) {
  set_name("screenshot-boundary");
  set_visible_window(false);
  *key_.slot_ = this;
}

RepaintBoundary::~RepaintBoundary() {
  // Clears the slot only if it still points here, so a newer boundary built with the same key
  // stays registered.
  if (*key_.slot_ == this) *key_.slot_ = nullptr;
}

std::vector<std::uint8_t> captureBoundaryPng(const ScreenshotKey& key) {
  Gtk::Widget* widget = key.widget();
  if (!widget || !widget->get_realized()) {
    throw std::runtime_error("Screenshot key not mounted (context == null)");
  }
  auto bytes = widgetPng(*widget);
  if (bytes.empty()) throw std::runtime_error("PNG-Enkodierung fehlgeschlagen");
  return bytes;
}

std::filesystem::path savePng(const std::vector<std::uint8_t>& bytes,
                              const std::filesystem::path& path) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) {
    throw std::system_error(errno ? errno : EACCES, std::generic_category(),
                            "cannot write " + path.string());
  }
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  // Closing flushes the buffered bytes, so a late write error, such as a full disk, shows in the
  // check below.
  out.close();
  if (!out) {
    throw std::system_error(errno ? errno : EIO, std::generic_category(),
                            "cannot write " + path.string());
  }
  return path;
}

int screenshotSettleMs(const char* value) {
  if (!value) return 1500;
  std::string text(value);
  try {
    std::size_t used = 0;
    long long ms = std::stoll(text, &used);
    // The whole text must be a number: "2000ms" stops after 4 of 6 characters and gives 1500, as
    // do "-5" and an empty text. "700000" is capped at 600000, ten minutes.
    if (used != text.size() || ms < 0) return 1500;
    return ms > 600000 ? 600000 : static_cast<int>(ms);
  } catch (const std::exception&) {
    return 1500;
  }
}

Task<void> maybeScreenshot(ScreenshotKey key, AppLog& log, std::string name) {
  const char* raw = std::getenv("QVR_SCREENSHOT_DIR");
  std::string dir = raw ? std::string(Glib::ustring(raw).raw()) : std::string();
  // Trim blanks.
  auto first = dir.find_first_not_of(" \t\r\n");
  if (first == std::string::npos) co_return;
  // For "  /tmp/shots " the first kept index is 2 and the last 11, giving 10 characters.
  dir = dir.substr(first, dir.find_last_not_of(" \t\r\n") - first + 1);

  // If the window closes during this wait, the slot is null afterwards and the capture throws into
  // the outer catch.
  co_await sleepFor(
      std::chrono::milliseconds(screenshotSettleMs(std::getenv("QVR_SCREENSHOT_SETTLE_MS"))));
  try {
    auto bytes = captureBoundaryPng(key);
    std::filesystem::path path = std::filesystem::path(dir) / (name + ".png");
    // Only a failed save leads to the temporary directory; if that save fails too, the outer catch
    // logs it.
    try {
      savePng(bytes, path);
    } catch (const std::exception&) {
      path = std::filesystem::path(Glib::get_tmp_dir()) / ("qvr_" + name + ".png");
      savePng(bytes, path);
      log.add("screenshot", "QVR_SCREENSHOT_DIR not writable → " + path.string());
    }
    log.add("screenshot", fmt::format("saved {} ({} bytes)", path.string(), bytes.size()));
  } catch (const std::exception& e) {
    log.error("screenshot", std::string("failed: ") + e.what() + "\n" + currentStack());
  }
}

}  // namespace qvr::ui
