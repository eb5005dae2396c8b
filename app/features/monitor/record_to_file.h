// The Monitor's "Record to file": every event the poll fetches, whatever the
// list shows (Freeze, the filters, a file being viewed, its 5000-row limit),
// written as it comes to a JSON Lines or CSV file. The lines of a poll are
// handed to the file at its end, whole lines only, so that the program
// killed mid-recording leaves a file whose every complete line is valid.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "app/core/capture_stream.h"
#include "app/core/midi_dto.h"

namespace qvr::ui {

class RecordToFile {
 public:
  // CSV for a name ending in ".csv" (any case), else JSON Lines.
  static CaptureFormat formatFor(const std::string& path);
  // The path as it is written: ".jsonl" appended unless it ends in ".jsonl"
  // or ".csv" (any case).
  static std::string withExtension(const std::string& path);

  // Opens (creates or replaces) the file; an open recording is closed first.
  // Throws CaptureFileError.
  void start(const std::string& path);
  // Writes the events (oldest first) that a poll fetched at `arrivedAt`,
  // each at the engine's time of it when it has one, with their sources'
  // display names, and hands the lines to the file. Throws
  // CaptureFileError; the recording is then closed.
  void write(std::span<const RecordedEvent> events, const LocalDateTime& arrivedAt,
             std::int64_t arrivedUnixMicros,
             const std::function<std::string(const std::string&)>& sourceName);
  // Closes the file. Nothing without a recording.
  void stop();

  bool active() const { return writer_ != nullptr; }
  const std::string& path() const { return path_; }
  // The file's name without its folders.
  std::string fileName() const;
  std::uint64_t size() const { return size_; }
  std::uint64_t events() const { return events_; }

 private:
  std::unique_ptr<CaptureFileWriter> writer_;
  std::string path_;
  std::uint64_t size_ = 0;
  std::uint64_t events_ = 0;
};

}  // namespace qvr::ui
