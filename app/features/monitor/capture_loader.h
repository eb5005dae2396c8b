// Reading a capture log for the Monitor away from the main thread: the file
// is parsed piece by piece straight into list rows, with its progress and a
// cancel flag shared with the panel, and refused before it is read when it
// is larger than the Monitor opens.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/features/monitor/monitor_state.h"

namespace qvr::ui {

// The largest capture file the Monitor opens (1 GB, about 8 million
// events): its rows take about twice the file's size in memory.
inline constexpr std::uintmax_t kMaxCaptureBytes = 1000000000;

// A file above kMaxCaptureBytes; nothing of it was read.
class CaptureTooLarge : public std::runtime_error {
 public:
  explicit CaptureTooLarge(std::uintmax_t size)
      : std::runtime_error("capture file too large"), size_(size) {}
  std::uintmax_t size() const { return size_; }

 private:
  std::uintmax_t size_;
};

// Shared by the panel and the reading thread.
struct CaptureLoad {
  std::atomic<std::uintmax_t> total{0};  // the file's size
  std::atomic<std::uintmax_t> done{0};   // bytes read so far
  std::atomic<bool> cancelled{false};
  double fraction() const {
    const auto t = total.load();
    return t == 0 ? 0.0 : std::min(1.0, static_cast<double>(done.load()) / static_cast<double>(t));
  }
};

// Reads the log at `path` into rows (file order, texts in `pool`, a copy of
// the state's, repeat counts, ids and meanings set, with the pointers of a
// list that shows them all): what is left for the main thread is taking
// them over. None when `load` was cancelled. Throws
// CaptureTooLarge, MidiLogFormatError, MidiLogTypeError or
// std::system_error. Any thread.
std::optional<MonitorState::ForeignRows> readCaptureRows(const std::string& path,
                                                         CaptureLoad& load, TextPool pool);

// Lets go of rows; a long list is freed on a thread of its own, so that
// the main thread does not spend its time on it.
void disposeRows(std::deque<MonitorRow> rows);

// A file size as people read it: "512 bytes", "61.7 MB", "1 GB".
std::string byteSize(std::uintmax_t bytes);

}  // namespace qvr::ui
