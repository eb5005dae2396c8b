/*
 * Keeps at most one capture file open: start opens it, write appends a polled batch and flushes
 * it, and stop finishes it. The writer pointer is also the recording state, so write and stop do
 * nothing while it is null. Path, size and event count are kept apart from the writer and stay
 * readable after a recording ends.
 */
#include "app/features/monitor/record_to_file.h"

#include <algorithm>
#include <cctype>

#include "app/core/support_report.h"

namespace qvr::ui {

namespace {

bool endsWithNoCase(const std::string& text, std::string_view suffix) {
  if (text.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), text.end() - static_cast<long>(suffix.size()),
                    [](char a, char b) {
                      // tolower is undefined for a negative char, which bytes of a UTF-8 path can
                      // be, hence the casts.
                      return std::tolower(static_cast<unsigned char>(a)) ==
                             std::tolower(static_cast<unsigned char>(b));
                    });
}

}  // namespace

CaptureFormat RecordToFile::formatFor(const std::string& path) {
  return endsWithNoCase(path, ".csv") ? CaptureFormat::csv : CaptureFormat::jsonl;
}

std::string RecordToFile::withExtension(const std::string& path) {
  if (endsWithNoCase(path, ".csv") || endsWithNoCase(path, ".jsonl")) return path;
  return path + ".jsonl";
}

void RecordToFile::start(const std::string& path) {
  stop();
  const std::string target = withExtension(path);
  // If opening throws, the lines below are skipped and path, size and count still describe the
  // previous recording.
  writer_ = CaptureFileWriter::open(formatFor(target), target,
                                    {.appVersion = std::string(kAppVersion)});
  path_ = target;
  size_ = writer_->size();
  events_ = 0;
}

void RecordToFile::write(std::span<const RecordedEvent> events, const LocalDateTime& arrivedAt,
                         std::int64_t arrivedUnixMicros,
                         const std::function<std::string(const std::string&)>& sourceName) {
  if (!writer_) return;
  try {
    for (const RecordedEvent& e : events) {
      // The engine's own time of the event when it has one, as the list
      // shows it; else the time the poll fetched it.
      LoggedEvent logged{e, arrivedAt};
      std::int64_t micros = arrivedUnixMicros;
      if (e.timeNs) {
        const std::int64_t ns = *e.timeNs;
        // Rounds down, where plain division would round towards zero: -1500 ns gives -1 - 1 = -2
        // µs, and 1500 ns gives 1.
        micros = ns / 1000 - (ns % 1000 < 0 ? 1 : 0);
        logged.time = LocalDateTime::fromUnixMicros(micros);
      }
      logged.event.source = sourceName(e.source);
      writer_->add(logged, micros);
    }
    writer_->flush();
  } catch (const CaptureFileError&) {
    writer_.reset();
    throw;
  }
  size_ = writer_->size();
  events_ = writer_->events();
}

void RecordToFile::stop() {
  if (!writer_) return;
  // Emptied before finishing, so the recording counts as ended even if finish throws.
  std::unique_ptr<CaptureFileWriter> writer = std::move(writer_);
  writer->finish();
}

std::string RecordToFile::fileName() const {
  const auto slash = path_.rfind('/');
  return slash == std::string::npos ? path_ : path_.substr(slash + 1);
}

}  // namespace qvr::ui
