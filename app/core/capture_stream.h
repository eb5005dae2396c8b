// Capture files written while events arrive, for captures longer than any
// list: text lines as the Monitor copies them, JSON Lines (one event object
// of a ".midilog" per line), the CSV export, and the two documents that are
// complete only at the end, the ".midilog" log and a Standard MIDI File.
//
// Line formats hand whole lines to the file, so a process killed at any
// moment leaves a file whose every complete line is valid. The documents are
// written under a temporary name ("<file>.tmp") that finish() renames: the
// target is never half-written. A MIDI file's track goes there as it comes; a
// ".midilog" (newest event first) is kept in memory up to a bound, beyond
// which its oldest events wait in a side file ("<file>.part").
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "app/core/midi_log.h"

namespace qvr::ui {

enum class CaptureFormat : std::uint8_t { text, jsonl, csv, midilog, mid };

// "text", "jsonl", "csv", "midilog", "mid".
std::string_view captureFormatName(CaptureFormat format);
std::optional<CaptureFormat> parseCaptureFormat(std::string_view name);
// Whether the format is written line by line (text, jsonl, csv).
bool isLineFormat(CaptureFormat format);

// A capture file could not be created or written; what() names the file and
// the system's reason.
class CaptureFileError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The text line of an event (the Monitor's copied line, its time to the
// microsecond), without line end. `logged.event.source` is the name shown.
std::string captureTextLine(const LoggedEvent& logged, bool middleC3 = false,
                            bool programFromOne = false);
// One JSON Lines line: the event object of a ".midilog", compact, with "\n".
std::string captureJsonLine(const LoggedEvent& logged);

class CaptureFileWriter {
 public:
  struct Options {
    std::string appVersion;
    bool middleC3 = false;
    bool programFromOne = false;
    // How much of a ".midilog" is kept in memory before its oldest events
    // are set aside in the side file.
    std::size_t memoryBytes = std::size_t{32} << 20;
  };

  // Opens (creates or truncates) `path`; an empty path is standard output.
  // A line format's file holds its first line (CSV: the header) at once.
  // Throws CaptureFileError.
  static std::unique_ptr<CaptureFileWriter> open(CaptureFormat format, const std::string& path,
                                                 const Options& options);
  virtual ~CaptureFileWriter();

  // One event, oldest first; `unixMicros` is its time (LoggedEvent::time is
  // the same instant as local time). Written out by flush() at the latest.
  virtual void add(const LoggedEvent& logged, std::int64_t unixMicros) = 0;
  // Hands everything added so far to the file (whole lines only).
  virtual void flush() = 0;
  // Completes the file (the documents are written now). Idempotent.
  virtual void finish() = 0;

  // Bytes of the file as it will be when finished with what it holds now.
  std::uint64_t size() const { return size_; }
  std::uint64_t events() const { return events_; }
  const std::string& path() const { return path_; }

 protected:
  explicit CaptureFileWriter(std::string path) : path_(std::move(path)) {}
  std::string path_;
  std::uint64_t size_ = 0;
  std::uint64_t events_ = 0;
};

// Numbered files: "capture.jsonl" becomes "capture-0001.jsonl",
// "capture-0002.jsonl" ... ("name-0001" without extension).
std::string numberedPath(const std::string& path, int number);

// A capture that goes on in a new numbered file when the current one has
// reached `maxBytes`, or when `maxMicros` have passed since its first event
// (0: no such limit). Every file but the current one is finished.
class RotatingCaptureWriter {
 public:
  RotatingCaptureWriter(CaptureFormat format, std::string path,
                        CaptureFileWriter::Options options, std::uint64_t maxBytes,
                        std::int64_t maxMicros);
  void add(const LoggedEvent& logged, std::int64_t unixMicros);
  void flush();
  void finish();
  // Files begun so far (the current one included).
  int files() const { return number_; }
  std::uint64_t events() const { return events_; }

 private:
  void next();

  CaptureFormat format_;
  std::string path_;
  CaptureFileWriter::Options options_;
  std::uint64_t maxBytes_;
  std::int64_t maxMicros_;
  std::unique_ptr<CaptureFileWriter> current_;
  std::int64_t firstMicros_ = 0;
  int number_ = 0;
  std::uint64_t events_ = 0;
};

}  // namespace qvr::ui
