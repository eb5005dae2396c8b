#include "app/core/capture_stream.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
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

  static Fd create(const std::string& path, int extraFlags = 0) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | extraFlags, 0666);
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

 private:
  int fd_ = -1;
  bool owned_ = false;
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

// The documents: the side file collects the body; finish() writes the whole
// document under "<target>.tmp" and renames it (standard output: writes it
// there). The side file lives beside the target, or in the temporary
// directory for standard output.
class DocumentWriter final : public CaptureFileWriter {
 public:
  DocumentWriter(CaptureFormat format, std::string path, CaptureFileWriter::Options options)
      : CaptureFileWriter(std::move(path)), format_(format), options_(std::move(options)) {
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
      // The target must be writable now, not only at the end.
      Fd probe = Fd::create(path_);
      probe.close();
      sidePath_ = path_ + ".part";
      side_ = Fd::create(sidePath_);
    }
    sideRead_ = ::open(sidePath_.c_str(), O_RDONLY | O_CLOEXEC);
    if (sideRead_ < 0) fail("cannot read", sidePath_, errno);
    if (format_ == CaptureFormat::mid) {
      encoder_.begin(track_);
      size_ = 22 + track_.size() + 4;
    } else {
      size_ = header(LocalDateTime::now()).size() + 8;
    }
  }
  ~DocumentWriter() override {
    if (sideRead_ >= 0) ::close(sideRead_);
    if (!finished_) {
      // Not completed (a failure on the way): the side file is of no use.
      side_.close();
      ::unlink(sidePath_.c_str());
    }
  }

  void add(const LoggedEvent& logged, std::int64_t unixMicros) override {
    const std::size_t before = format_ == CaptureFormat::mid ? track_.size() : body_.size();
    if (format_ == CaptureFormat::mid) {
      if (!firstMicros_) firstMicros_ = unixMicros;
      bytes_.clear();
      for (int b : logged.event.raw) bytes_.push_back(static_cast<std::uint8_t>(b & 0xFF));
      encoder_.add(static_cast<double>(unixMicros - *firstMicros_) / 1000.0, bytes_, track_);
      size_ += track_.size() - before;
    } else {
      // Each event's text is followed by its length, so that the side file
      // can be read from its end: the log lists the newest event first.
      const std::size_t start = body_.size();
      body_ += "  ";
      appendLoggedEventJson(body_, logged, 2);
      const auto length = static_cast<std::uint32_t>(body_.size() - start);
      body_.append(reinterpret_cast<const char*>(&length), sizeof length);
      size_ += length + (events_ > 0 ? 2 : 0);
    }
    ++events_;
    if (pendingBytes() >= kFlushAt) flush();
  }

  void flush() override {
    if (finished_) return;
    if (format_ == CaptureFormat::mid) {
      side_.writeAll(track_.data(), track_.size(), sidePath_);
      trackLength_ += track_.size();
      track_.clear();
    } else {
      side_.writeAll(body_.data(), body_.size(), sidePath_);
      sideLength_ += body_.size();
      body_.clear();
    }
  }

  void finish() override {
    if (finished_) return;
    flush();
    const std::string tmpPath = path_.empty() ? std::string() : path_ + ".tmp";
    {
      Fd out = path_.empty() ? Fd(STDOUT_FILENO, false) : Fd::create(tmpPath);
      const std::string& outPath = path_.empty() ? path_ : tmpPath;
      if (format_ == CaptureFormat::mid) {
        std::vector<std::uint8_t> end;
        encoder_.end(end);
        const auto header = SmfTrackEncoder::fileHeader(
            static_cast<std::uint32_t>(trackLength_ + end.size()));
        out.writeAll(header.data(), header.size(), outPath);
        copyForward(out, outPath);
        out.writeAll(end.data(), end.size(), outPath);
      } else {
        std::string head = header(LocalDateTime::now());
        if (events_ == 0) {
          head += "[]\n}";
          out.writeAll(head.data(), head.size(), outPath);
        } else {
          head += "[\n";
          out.writeAll(head.data(), head.size(), outPath);
          copyBackward(out, outPath);
          out.writeAll("\n ]\n}", 5, outPath);
        }
      }
    }
    if (!path_.empty() && ::rename(tmpPath.c_str(), path_.c_str()) != 0) {
      const int error = errno;
      ::unlink(tmpPath.c_str());
      fail("cannot write", path_, error);
    }
    finished_ = true;
    side_.close();
    ::unlink(sidePath_.c_str());
  }

 private:
  static constexpr std::size_t kFlushAt = 1 << 18;

  std::size_t pendingBytes() const {
    return format_ == CaptureFormat::mid ? track_.size() : body_.size();
  }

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

  void readAt(void* into, std::size_t size, std::uint64_t offset) const {
    char* p = static_cast<char*>(into);
    while (size > 0) {
      const ssize_t n = ::pread(sideRead_, p, size, static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) fail("cannot read", sidePath_, n < 0 ? errno : EIO);
      p += n;
      size -= static_cast<std::size_t>(n);
      offset += static_cast<std::uint64_t>(n);
    }
  }

  void copyForward(const Fd& out, const std::string& outPath) const {
    std::vector<char> buffer(1 << 20);
    for (std::uint64_t at = 0; at < trackLength_;) {
      const std::size_t n = static_cast<std::size_t>(
          std::min<std::uint64_t>(buffer.size(), trackLength_ - at));
      readAt(buffer.data(), n, at);
      out.writeAll(buffer.data(), n, outPath);
      at += n;
    }
  }

  // The events newest first: from the side file's end, each text found
  // through the length that follows it. The file is read backwards a block
  // at a time (a record larger than a block is read by itself).
  void copyBackward(const Fd& out, const std::string& outPath) const {
    constexpr std::uint64_t kBlock = 1 << 20;
    std::vector<char> block;
    std::uint64_t blockStart = 0;  // file offset of block[0]
    std::uint64_t blockEnd = 0;
    const auto bytesAt = [&](std::uint64_t from, std::uint64_t to, std::string& into) {
      if (from < blockStart || to > blockEnd) {
        // A new block ending at `to`, reaching back as far as a block does.
        blockEnd = to;
        blockStart = to > kBlock ? to - kBlock : 0;
        if (from < blockStart) {
          into.resize(static_cast<std::size_t>(to - from));
          readAt(into.data(), into.size(), from);
          blockStart = blockEnd = 0;
          return;
        }
        block.resize(static_cast<std::size_t>(blockEnd - blockStart));
        readAt(block.data(), block.size(), blockStart);
      }
      into.assign(block.data() + (from - blockStart), block.data() + (to - blockStart));
    };
    std::string pending;
    std::string field;
    std::uint64_t end = sideLength_;
    bool first = true;
    while (end > 0) {
      std::uint32_t length = 0;
      bytesAt(end - sizeof length, end, field);
      std::memcpy(&length, field.data(), sizeof length);
      const std::uint64_t start = end - sizeof length - length;
      bytesAt(start, end - sizeof length, field);
      if (!first) pending += ",\n";
      first = false;
      pending += field;
      if (pending.size() >= kBlock) {
        out.writeAll(pending.data(), pending.size(), outPath);
        pending.clear();
      }
      end = start;
    }
    out.writeAll(pending.data(), pending.size(), outPath);
  }

  CaptureFormat format_;
  CaptureFileWriter::Options options_;
  std::string sidePath_;
  Fd side_;
  int sideRead_ = -1;
  bool finished_ = false;
  // .midilog
  std::string body_;
  std::uint64_t sideLength_ = 0;
  // .mid
  SmfTrackEncoder encoder_;
  std::vector<std::uint8_t> track_;
  std::vector<std::uint8_t> bytes_;  // the event being added, reused
  std::uint64_t trackLength_ = 0;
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
