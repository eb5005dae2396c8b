#include "app/core/capture_stream.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <new>
#include <vector>

#include "app/core/midi_display.h"
#include "app/core/smf_export.h"

namespace qvr::ui {

namespace {

using Json = nlohmann::ordered_json;

std::string shownPath(const std::string& path) { return path.empty() ? "standard output" : path; }

[[noreturn]] void fail(std::string_view what, const std::string& path, int error) {
  throw CaptureFileError(fmt::format("{} {}: {}", what, shownPath(path), std::strerror(error)));
}

// A file descriptor that writes whole buffers (retrying after signals and
// short writes) and closes itself.
class Fd {
 public:
  Fd() = default;
  Fd(int fd, bool owned) : fd_(fd), owned_(owned) {}
  Fd(Fd&& o) noexcept : fd_(o.fd_), owned_(o.owned_) { o.fd_ = -1; }
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      close();
      fd_ = o.fd_;
      owned_ = o.owned_;
      o.fd_ = -1;
    }
    return *this;
  }
  ~Fd() { close(); }

  // `readable`: opened for reading back too.
  static Fd create(const std::string& path, bool readable = false) {
    const int fd = ::open(path.c_str(), (readable ? O_RDWR : O_WRONLY) | O_CREAT | O_TRUNC | O_CLOEXEC,
                          0666);
    if (fd < 0) fail("cannot create", path, errno);
    return Fd(fd, true);
  }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

  void writeAll(const void* data, std::size_t size, const std::string& path) const {
    const char* p = static_cast<const char*>(data);
    while (size > 0) {
      const ssize_t n = ::write(fd_, p, size);
      if (n < 0) {
        if (errno == EINTR) continue;
        fail("cannot write", path, errno);
      }
      p += n;
      size -= static_cast<std::size_t>(n);
    }
  }

  void close() {
    if (fd_ >= 0 && owned_) ::close(fd_);
    fd_ = -1;
  }

  // Closes, and reports a failure to write what was buffered on the way.
  void closeChecked(const std::string& path) {
    const int fd = fd_;
    const bool owned = owned_;
    fd_ = -1;
    if (fd >= 0 && owned && ::close(fd) != 0) fail("cannot write", path, errno);
  }

 private:
  int fd_ = -1;
  bool owned_ = false;
};

// A block of memory for a document's texts: anonymous pages on a 2 MiB
// boundary, which the kernel can back with huge pages, so that filling it
// costs a few page faults instead of one for every 4 KiB.
class MappedChunk {
 public:
  static constexpr std::size_t kAlign = std::size_t{2} << 20;

  explicit MappedChunk(std::size_t atLeast) {
    capacity_ = (atLeast + kAlign - 1) / kAlign * kAlign;
    void* p = ::mmap(nullptr, capacity_ + kAlign, PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    // Only the aligned part is kept.
    auto* start = static_cast<char*>(p);
    const auto address = reinterpret_cast<std::uintptr_t>(start);
    const std::size_t head = (kAlign - address % kAlign) % kAlign;
    if (head > 0) ::munmap(start, head);
    if (kAlign - head > 0) ::munmap(start + head + capacity_, kAlign - head);
    data_ = start + head;
    ::madvise(data_, capacity_, MADV_HUGEPAGE);
  }
  MappedChunk(const MappedChunk&) = delete;
  MappedChunk& operator=(const MappedChunk&) = delete;
  ~MappedChunk() { ::munmap(data_, capacity_); }

  std::size_t size() const { return size_; }
  std::size_t room() const { return capacity_ - size_; }
  const char* data() const { return data_; }
  void append(const void* bytes, std::size_t n) {
    std::memcpy(data_ + size_, bytes, n);
    size_ += n;
  }

 private:
  char* data_ = nullptr;
  std::size_t capacity_ = 0;
  std::size_t size_ = 0;
};

Fd openTarget(const std::string& path) {
  if (path.empty()) return Fd(STDOUT_FILENO, false);
  return Fd::create(path);
}

// The formats written line by line.
class LineWriter final : public CaptureFileWriter {
 public:
  LineWriter(CaptureFormat format, std::string path, CaptureFileWriter::Options options)
      : CaptureFileWriter(std::move(path)), format_(format), options_(std::move(options)) {
    fd_ = openTarget(path_);
    if (format_ == CaptureFormat::csv) {
      pending_ = csvHeaderLine();
      size_ = pending_.size();
      flush();
    }
  }
  ~LineWriter() override {
    try {
      finish();
    } catch (const CaptureFileError&) {
      // Already reported by the caller's own finish(), or lost with the disk.
    }
  }

  void add(const LoggedEvent& logged, std::int64_t) override {
    const std::size_t before = pending_.size();
    switch (format_) {
      case CaptureFormat::text:
        pending_ += captureTextLine(logged, options_.middleC3, options_.programFromOne);
        pending_ += '\n';
        break;
      case CaptureFormat::jsonl:
        appendLoggedEventJson(pending_, logged);
        pending_ += '\n';
        break;
      default:
        appendCsvLine(pending_, logged);
        break;
    }
    size_ += pending_.size() - before;
    ++events_;
    if (pending_.size() >= kFlushAt) flush();
  }

  void flush() override {
    if (pending_.empty() || !fd_) return;
    // Cleared however the write ends: a failed write is not tried again with
    // the same lines. The room stays for the lines to come.
    struct Clear {
      std::string& lines;
      ~Clear() { lines.clear(); }
    } clear{pending_};
    fd_.writeAll(pending_.data(), pending_.size(), path_);
  }

  void finish() override {
    if (!fd_) return;
    flush();
    fd_.close();
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 18;
  CaptureFormat format_;
  CaptureFileWriter::Options options_;
  Fd fd_;
  std::string pending_;
};

// The documents. Each byte goes to the disk once where the format allows:
// - a Standard MIDI File's track goes straight into "<target>.tmp", behind
//   room for the header, whose lengths finish() writes before the rename;
// - a ".midilog" lists the newest event first, so its events' texts stay in
//   memory, oldest first, up to Options::memoryBytes; beyond that the oldest
//   of them are turned newest first and set aside in a side file
//   ("<target>.part"), which finish() copies after what memory holds.
// A standard output target gets its document at finish(); its side file (the
// track of a MIDI file beyond the bound, or the log's) lives in the
// temporary directory.
class DocumentWriter final : public CaptureFileWriter {
 public:
  DocumentWriter(CaptureFormat format, std::string path, CaptureFileWriter::Options options)
      : CaptureFileWriter(std::move(path)), format_(format), options_(std::move(options)) {
    if (!path_.empty()) {
      // The target must be writable now, not only at the end.
      Fd probe = Fd::create(path_);
      probe.close();
      tmpPath_ = path_ + ".tmp";
    }
    if (format_ == CaptureFormat::mid) {
      if (!path_.empty()) {
        // The header's room, filled in by finish().
        out_ = Fd::create(tmpPath_);
        const auto header = SmfTrackEncoder::fileHeader(0);
        out_.writeAll(header.data(), header.size(), tmpPath_);
      }
      encoder_.begin(track_);
      size_ = 22 + track_.size() + 4;
    } else {
      size_ = header(LocalDateTime::now()).size() + 8;
    }
  }
  ~DocumentWriter() override {
    if (!finished_) {
      // Not completed (a failure on the way): what was written is of no use.
      if (out_) {
        out_.close();
        ::unlink(tmpPath_.c_str());
      }
      removeSide();
    }
  }

  void add(const LoggedEvent& logged, std::int64_t unixMicros) override {
    if (format_ == CaptureFormat::mid) {
      const std::size_t before = track_.size();
      if (!firstMicros_) firstMicros_ = unixMicros;
      encoder_.add(static_cast<double>(unixMicros - *firstMicros_) / 1000.0, logged.event.raw,
                   track_);
      size_ += track_.size() - before;
      if (track_.size() >= (out_ ? kWriteAt : options_.memoryBytes)) writeTrack();
    } else {
      // Each event's text is followed by its length, so that a chunk can be
      // walked from its end.
      text_.assign("  ");
      appendLoggedEventJson(text_, logged, 2);
      const auto length = static_cast<std::uint32_t>(text_.size());
      text_.append(reinterpret_cast<const char*>(&length), sizeof length);
      if (chunks_.empty() || chunks_.back()->room() < text_.size()) {
        chunks_.push_back(std::make_unique<MappedChunk>(std::max(kChunk, text_.size())));
        while (held_ > options_.memoryBytes && chunks_.size() > 1) setAsideOldestChunk();
      }
      chunks_.back()->append(text_.data(), text_.size());
      size_ += length + (events_ > 0 ? 2 : 0);
      held_ += text_.size();
    }
    ++events_;
  }

  // A document is complete only at finish(): nothing to hand over before.
  void flush() override {}

  void finish() override {
    if (finished_ || failed_) return;
    // A failure on the way leaves nothing to finish again: the destructor
    // removes what was written.
    struct Failed {
      bool& failed;
      int exceptions = std::uncaught_exceptions();
      ~Failed() {
        if (std::uncaught_exceptions() > exceptions) failed = true;
      }
    } failedGuard{failed_};
    {
      Fd stdoutFd(STDOUT_FILENO, false);
      const Fd& out = path_.empty() ? stdoutFd : out_;
      if (!path_.empty() && format_ != CaptureFormat::mid) out_ = Fd::create(tmpPath_);
      const std::string& outPath = path_.empty() ? path_ : tmpPath_;
      if (format_ == CaptureFormat::mid) {
        encoder_.end(track_);
        const auto header =
            SmfTrackEncoder::fileHeader(static_cast<std::uint32_t>(trackLength_ + track_.size()));
        if (out_) {
          out_.writeAll(track_.data(), track_.size(), tmpPath_);
          const ssize_t n = ::pwrite(out_.get(), header.data(), header.size(), 0);
          if (n != static_cast<ssize_t>(header.size())) fail("cannot write", tmpPath_, n < 0 ? errno : EIO);
        } else {
          out.writeAll(header.data(), header.size(), outPath);
          copySide(out, outPath);
          out.writeAll(track_.data(), track_.size(), outPath);
        }
      } else {
        std::string text = header(LocalDateTime::now());
        if (events_ == 0) {
          text += "[]\n}";
          out.writeAll(text.data(), text.size(), outPath);
        } else {
          text += "[\n";
          writeNewestFirst(out, outPath, text);
          copySide(out, outPath);
          out.writeAll("\n ]\n}", 5, outPath);
        }
      }
      if (out_) out_.closeChecked(tmpPath_);
    }
    if (!path_.empty() && ::rename(tmpPath_.c_str(), path_.c_str()) != 0) {
      const int error = errno;
      ::unlink(tmpPath_.c_str());
      fail("cannot write", path_, error);
    }
    finished_ = true;
    removeSide();
  }

 private:
  static constexpr std::size_t kWriteAt = 1 << 18;
  static constexpr std::size_t kChunk = MappedChunk::kAlign;
  static constexpr std::size_t kBlock = 1 << 20;

  // The document up to the "events" array's opening bracket.
  std::string header(const LocalDateTime& savedAt) const {
    MidiLog log;
    log.appVersion = options_.appVersion;
    log.savedAt = savedAt;
    std::string text = log.headerJson().dump(1, ' ', false, Json::error_handler_t::replace);
    text.resize(text.size() - 2);  // "\n}"
    text += ",\n \"events\": ";
    return text;
  }

  void openSide() {
    if (side_) return;
    if (path_.empty()) {
      const char* dir = std::getenv("TMPDIR");
      sidePath_ = fmt::format("{}/midivelmora-capture-XXXXXX", dir && *dir ? dir : "/tmp");
      std::vector<char> name(sidePath_.begin(), sidePath_.end());
      name.push_back('\0');
      const int fd = ::mkostemp(name.data(), O_CLOEXEC);
      if (fd < 0) fail("cannot create", sidePath_, errno);
      sidePath_ = name.data();
      side_ = Fd(fd, true);
    } else {
      sidePath_ = path_ + ".part";
      side_ = Fd::create(sidePath_, true);
    }
  }

  void removeSide() {
    if (sidePath_.empty()) return;
    side_.close();
    ::unlink(sidePath_.c_str());
    sidePath_.clear();
  }

  // The track so far goes to the target's temporary file, or (standard
  // output) to the side file once memory holds more than its bound.
  void writeTrack() {
    if (out_) {
      out_.writeAll(track_.data(), track_.size(), tmpPath_);
    } else {
      openSide();
      side_.writeAll(track_.data(), track_.size(), sidePath_);
    }
    trackLength_ += track_.size();
    track_.clear();
  }

  // Calls `each(text)` for the events of a chunk, newest first.
  template <class Each>
  static void newestFirst(const MappedChunk& chunk, Each&& each) {
    std::size_t end = chunk.size();
    while (end > 0) {
      std::uint32_t length = 0;
      std::memcpy(&length, chunk.data() + end - sizeof length, sizeof length);
      const std::size_t start = end - sizeof length - length;
      each(std::string_view(chunk.data() + start, length));
      end = start;
    }
  }

  // The oldest chunk in memory goes to the side file, newest event first,
  // after the chunks set aside before it (which are older still).
  void setAsideOldestChunk() {
    const MappedChunk& oldest = *chunks_.front();
    std::string text;
    text.reserve(oldest.size() + oldest.size() / 64);
    newestFirst(oldest, [&](std::string_view event) {
      if (!text.empty()) text += ",\n";
      text += event;
    });
    openSide();
    side_.writeAll(text.data(), text.size(), sidePath_);
    segments_.push_back({sideLength_, text.size()});
    sideLength_ += text.size();
    held_ -= oldest.size();
    chunks_.erase(chunks_.begin());
  }

  // What memory holds, newest first, after `text` (the document's head).
  void writeNewestFirst(const Fd& out, const std::string& outPath, std::string& text) const {
    bool first = true;
    for (auto chunk = chunks_.rbegin(); chunk != chunks_.rend(); ++chunk)
      newestFirst(**chunk, [&](std::string_view event) {
        if (!first) text += ",\n";
        first = false;
        text += event;
        if (text.size() >= kBlock) {
          out.writeAll(text.data(), text.size(), outPath);
          text.clear();
        }
      });
    if (!segments_.empty() && !first) text += ",\n";
    out.writeAll(text.data(), text.size(), outPath);
  }

  void readAt(void* into, std::size_t size, std::uint64_t offset) const {
    char* p = static_cast<char*>(into);
    while (size > 0) {
      const ssize_t n = ::pread(side_.get(), p, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("cannot read", sidePath_, n < 0 ? errno : EIO);
      p += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
  }

  // The side file: a track as it was written; a log's segments newest first
  // (each is newest first within), joined as the array's elements are.
  void copySide(const Fd& out, const std::string& outPath) const {
    if (!side_) return;
    std::vector<char> buffer(kBlock);
    const auto copy = [&](std::uint64_t from, std::uint64_t length) {
      for (std::uint64_t at = from; at < from + length;) {
        const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(kBlock, from + length - at));
        readAt(buffer.data(), n, at);
        out.writeAll(buffer.data(), n, outPath);
        at += n;
      }
    };
    if (format_ == CaptureFormat::mid) {
      copy(0, trackLength_);
      return;
    }
    for (auto segment = segments_.rbegin(); segment != segments_.rend(); ++segment) {
      if (segment != segments_.rbegin()) out.writeAll(",\n", 2, outPath);
      copy(segment->offset, segment->length);
    }
  }

  struct Segment {
    std::uint64_t offset;
    std::uint64_t length;
  };

  CaptureFormat format_;
  CaptureFileWriter::Options options_;
  std::string tmpPath_;  // "<target>.tmp"; empty for standard output
  Fd out_;               // the temporary file while it is being written
  std::string sidePath_;
  Fd side_;
  bool finished_ = false;
  bool failed_ = false;
  // .midilog: texts (each followed by its length) oldest first, in chunks.
  std::vector<std::unique_ptr<MappedChunk>> chunks_;
  std::size_t held_ = 0;
  std::string text_;  // the event being added, reused
  std::vector<Segment> segments_;  // set aside, oldest first
  std::uint64_t sideLength_ = 0;
  // .mid
  SmfTrackEncoder encoder_;
  std::vector<std::uint8_t> track_;  // not yet written
  std::uint64_t trackLength_ = 0;    // written before track_
  std::optional<std::int64_t> firstMicros_;
};

}  // namespace

std::string_view captureFormatName(CaptureFormat format) {
  switch (format) {
    case CaptureFormat::text:
      return "text";
    case CaptureFormat::jsonl:
      return "jsonl";
    case CaptureFormat::csv:
      return "csv";
    case CaptureFormat::midilog:
      return "midilog";
    case CaptureFormat::mid:
      return "mid";
  }
  return "text";
}

std::optional<CaptureFormat> parseCaptureFormat(std::string_view name) {
  for (CaptureFormat f : {CaptureFormat::text, CaptureFormat::jsonl, CaptureFormat::csv,
                          CaptureFormat::midilog, CaptureFormat::mid})
    if (captureFormatName(f) == name) return f;
  return std::nullopt;
}

bool isLineFormat(CaptureFormat format) {
  return format == CaptureFormat::text || format == CaptureFormat::jsonl ||
         format == CaptureFormat::csv;
}

std::string captureTextLine(const LoggedEvent& logged, bool middleC3, bool programFromOne) {
  const RecordedEvent& e = logged.event;
  return eventLineText(
      clockTime(logged.time, true), e.source, e.destination, e.channel, eventLabel(e.kind, e.raw),
      describeEvent(e.kind, e.raw, middleC3, e.note ? std::optional<std::int64_t>(*e.note) : std::nullopt,
                    programFromOne,
                    e.velocity ? std::optional<std::int64_t>(*e.velocity) : std::nullopt),
      hexBytes(e.raw));
}

std::string captureJsonLine(const LoggedEvent& logged) {
  std::string line;
  appendLoggedEventJson(line, logged);
  line += '\n';
  return line;
}

CaptureFileWriter::~CaptureFileWriter() = default;

std::unique_ptr<CaptureFileWriter> CaptureFileWriter::open(CaptureFormat format,
                                                           const std::string& path,
                                                           const Options& options) {
  if (isLineFormat(format)) return std::make_unique<LineWriter>(format, path, options);
  return std::make_unique<DocumentWriter>(format, path, options);
}

std::string numberedPath(const std::string& path, int number) {
  const auto slash = path.rfind('/');
  const auto dot = path.rfind('.');
  const bool hasExtension =
      dot != std::string::npos && dot > 0 && (slash == std::string::npos || dot > slash + 1);
  const std::string stem = hasExtension ? path.substr(0, dot) : path;
  const std::string extension = hasExtension ? path.substr(dot) : std::string();
  return fmt::format("{}-{:04}{}", stem, number, extension);
}

RotatingCaptureWriter::RotatingCaptureWriter(CaptureFormat format, std::string path,
                                             CaptureFileWriter::Options options,
                                             std::uint64_t maxBytes, std::int64_t maxMicros)
    : format_(format),
      path_(std::move(path)),
      options_(std::move(options)),
      maxBytes_(maxBytes),
      maxMicros_(maxMicros) {
  next();
}

void RotatingCaptureWriter::next() {
  if (current_) current_->finish();
  current_.reset();
  ++number_;
  current_ = CaptureFileWriter::open(format_, numberedPath(path_, number_), options_);
}

void RotatingCaptureWriter::add(const LoggedEvent& logged, std::int64_t unixMicros) {
  if (current_->events() > 0) {
    const bool full = maxBytes_ > 0 && current_->size() >= maxBytes_;
    const bool old = maxMicros_ > 0 && unixMicros - firstMicros_ >= maxMicros_;
    if (full || old) next();
  }
  if (current_->events() == 0) firstMicros_ = unixMicros;
  current_->add(logged, unixMicros);
  ++events_;
}

void RotatingCaptureWriter::flush() { current_->flush(); }

void RotatingCaptureWriter::finish() { current_->finish(); }

}  // namespace qvr::ui
