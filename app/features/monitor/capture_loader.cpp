#include "app/features/monitor/capture_loader.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

#include "app/core/midi_log.h"

namespace qvr::ui {

std::optional<MonitorState::ForeignRows> readCaptureRows(const std::string& path,
                                                         CaptureLoad& load, TextPool pool) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  if (ec) throw std::system_error(ec, "cannot read " + path);
  if (size > kMaxCaptureBytes) throw CaptureTooLarge(size);
  load.total = size;

  std::vector<char> buffer(std::size_t{1} << 20);
  std::ifstream in;
  in.rdbuf()->pubsetbuf(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  in.open(path, std::ios::binary);
  if (!in) throw std::system_error(errno, std::generic_category(), "cannot read " + path);

  MonitorState::ForeignRows out;
  out.poolBase = pool.size();
  out.pool = std::move(pool);
  MidiLogReader reader;
  reader.onEvent = [&out](LoggedEvent&& e) {
    out.rows.push_back(MonitorState::rowOf(e.event, e.time, out.pool));
  };
  reader.onRestart = [&out] { out.rows.clear(); };
  reader.keepGoing = [&] {
    const auto at = in.rdbuf()->pubseekoff(0, std::ios::cur, std::ios::in);
    if (at >= 0) load.done = static_cast<std::uintmax_t>(at);
    return !load.cancelled.load();
  };
  if (!reader.read(in)) return std::nullopt;
  if (in.bad()) throw std::system_error(EIO, std::generic_category(), "cannot read " + path);
  load.done = size;
  MonitorState::countRepeats(out.rows);
  MonitorState::numberFromBottom(out);
  MonitorState::readMeanings(out.rows);
  out.meaningsRead = true;
  MonitorState::pointAtRows(out);
  return out;
}

void disposeRows(std::deque<MonitorRow> rows) {
  // Freeing the rows of a large file takes the main thread tens of
  // milliseconds; a few thousand rows cost less than a thread.
  constexpr std::size_t kInline = 20000;
  if (rows.size() <= kInline) return;
  std::thread([rows = std::move(rows)]() mutable {
    pthread_setname_np(pthread_self(), "qvr-dispose");
    // The window and the display server come first: on a machine with few
    // processors a thread freeing hundreds of thousands of rows at the same
    // weight takes a processor from them while the live list is drawn again.
    // The lowest weight still runs it whenever a processor has time, and
    // never starves it while it holds the allocator's lock.
    (void)setpriority(PRIO_PROCESS, static_cast<id_t>(gettid()), 19);
    std::deque<MonitorRow>().swap(rows);
  }).detach();
}

std::string byteSize(std::uintmax_t bytes) {
  if (bytes < 1000) return fmt::format("{} bytes", bytes);
  const double b = static_cast<double>(bytes);
  const auto [value, unit] = b < 1e6 ? std::pair{b / 1e3, "kB"}
                             : b < 1e9 ? std::pair{b / 1e6, "MB"}
                                       : std::pair{b / 1e9, "GB"};
  std::string text = fmt::format("{:.1f}", value);
  if (text.ends_with(".0")) text.resize(text.size() - 2);
  return text + " " + unit;
}

}  // namespace qvr::ui
