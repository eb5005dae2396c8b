#include "recorder/capture_run.h"

#include <fmt/format.h>
#include <fnmatch.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <algorithm>
#include <chrono>
#include <map>
#include <memory>
#include <set>

#include "app/base/product.h"
#include "app/core/capture_stream.h"
#include "app/core/midi_display.h"
#include "recorder/engine_session.h"
#include "service/include/qvr_core_api.h"

namespace qvr::capture {

namespace {

bool allDigits(std::string_view s) {
  return !s.empty() && s.find_first_not_of("0123456789") == std::string_view::npos;
}

bool globMatches(std::string_view pattern, std::string_view text) {
  return ::fnmatch(std::string(pattern).c_str(), std::string(text).c_str(), 0) == 0;
}

// The longest that written events wait in memory before they are handed to
// the file.
constexpr std::int64_t kFlushEvery = 200'000;  // µs
// After a read that found events, the recorder lets more gather this long
// before it reads again: in a stream, each read then takes hundreds of them
// and the fixed cost of a wake and a read is shared out. The engine's history
// holds many seconds of a fast stream, so nothing is lost meanwhile, and
// lines still reach the file within a quarter of a second.
constexpr int kGatherMs = 50;

std::int64_t nowMicros() {
  return std::chrono::duration_cast<std::chrono::microseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A sink for the chosen format, output and rotation.
class Output {
 public:
  explicit Output(const CaptureOptions& o) {
    const ui::CaptureFileWriter::Options writerOptions{
        .appVersion = QVR_APP_VERSION, .middleC3 = o.middleC3, .programFromOne = o.programFromOne};
    if (o.rotateBytes > 0 || o.rotateMicros > 0)
      rotating_ = std::make_unique<ui::RotatingCaptureWriter>(o.format, o.output, writerOptions,
                                                              o.rotateBytes, o.rotateMicros);
    else
      single_ = ui::CaptureFileWriter::open(o.format, o.output, writerOptions);
  }
  void add(const ui::LoggedEvent& e, std::int64_t at) {
    rotating_ ? rotating_->add(e, at) : single_->add(e, at);
  }
  void flush() { rotating_ ? rotating_->flush() : single_->flush(); }
  void finish() { rotating_ ? rotating_->finish() : single_->finish(); }
  int files() const { return rotating_ ? rotating_->files() : 1; }

 private:
  std::unique_ptr<ui::RotatingCaptureWriter> rotating_;
  std::unique_ptr<ui::CaptureFileWriter> single_;
};

struct Source {
  std::string name;
  std::uint64_t received = 0;
  std::uint64_t written = 0;
};

}  // namespace

bool portMatches(std::string_view pattern, const ui::PortInfo& port) {
  const std::string& id = port.id.value;
  if (const auto colon = pattern.find(':');
      colon != std::string_view::npos && allDigits(pattern.substr(0, colon)) &&
      allDigits(pattern.substr(colon + 1)))
    return id == pattern;
  if (allDigits(pattern)) return id.starts_with(std::string(pattern) + ":");
  const std::string& name = port.name;
  if (globMatches(pattern, name)) return true;
  // "Client: Port" names both; "Midi Through Port-0" (a port named after its
  // client) names its client by each of its leading words.
  if (const auto sep = name.find(": "); sep != std::string::npos)
    return globMatches(pattern, name.substr(0, sep)) || globMatches(pattern, name.substr(sep + 2));
  for (auto space = name.find(' '); space != std::string::npos; space = name.find(' ', space + 1))
    if (globMatches(pattern, name.substr(0, space))) return true;
  return false;
}

bool isOwnPort(const ui::PortInfo& port) { return port.name == ui::kProductName; }

bool eventPasses(const CaptureOptions& o, const ui::RecordedEvent& e, std::string_view sourceName) {
  if (e.channel) {
    if (*e.channel < 0 || *e.channel > 15) {
      if (!o.channels.all()) return false;
    } else if (!o.channels[static_cast<std::size_t>(*e.channel)]) {
      return false;
    }
  }
  if (!o.types[static_cast<std::size_t>(ui::eventTypeOf(e))]) return false;
  if (o.search.empty()) return true;
  return ui::searchMatches(o.search, ui::hexBytes(e.raw),
                           ui::eventSearchText(e.kind, e.raw, e.note, e.velocity, o.middleC3,
                                               o.programFromOne, sourceName, e.destination));
}

int runCapture(const CaptureOptions& o, EngineSession& engine, const std::atomic<bool>& stop,
               int stopFd, std::ostream& err) {
  const std::string program = "midivelmora-capture";
  std::map<std::string, Source> sources;  // by port id
  std::set<std::string> connected;
  std::vector<bool> patternUsed(o.ports.size(), false);

  // Connects the listed ports that the sources name and that are not
  // connected yet; forgets ports that are gone, so that they are connected
  // again when they come back.
  const auto connectNew = [&](const std::vector<ui::PortInfo>& ports) {
    std::set<std::string> present;
    for (const ui::PortInfo& port : ports) {
      present.insert(port.id.value);
      if (auto s = sources.find(port.id.value); s != sources.end()) s->second.name = port.name;
      bool wanted = false;
      if (o.ports.empty()) {
        wanted = !isOwnPort(port);
      } else {
        for (std::size_t i = 0; i < o.ports.size(); ++i)
          if (portMatches(o.ports[i], port)) {
            wanted = true;
            patternUsed[i] = true;
          }
      }
      if (!wanted || connected.count(port.id.value)) continue;
      engine.connectInput(port.id.value);
      connected.insert(port.id.value);
      sources[port.id.value].name = port.name;
      err << fmt::format("{}: recording {} ({})\n", program, port.name, port.id.value);
    }
    for (auto it = connected.begin(); it != connected.end();)
      it = present.count(*it) ? std::next(it) : connected.erase(it);
  };

  // Asked for before the first listing, so that a port that appears after
  // it is announced.
  const int noticeFd = engine.noticeFd();
  if (noticeFd < 0) {
    err << fmt::format("{}: the engine gives no notice descriptor to wait on\n", program);
    return 1;
  }

  try {
    connectNew(engine.listInputs());
  } catch (const EngineFailure& e) {
    err << fmt::format("{}: {}\n", program, e.what());
    return 1;
  }
  if (!o.follow) {
    for (std::size_t i = 0; i < o.ports.size(); ++i) {
      if (patternUsed[i]) continue;
      err << fmt::format("{}: --port {}: {}\n", program, o.ports[i],
                         allDigits(o.ports[i]) || o.ports[i].find(':') != std::string::npos
                             ? "no such readable port"
                             : "no readable port matches this name");
      return 2;
    }
    if (connected.empty()) {
      err << fmt::format("{}: no readable MIDI ports to record (use --follow to wait for one)\n",
                         program);
      return 1;
    }
  }

  std::unique_ptr<Output> out;
  try {
    out = std::make_unique<Output>(o);
  } catch (const ui::CaptureFileError& e) {
    err << fmt::format("{}: {}\n", program, e.what());
    return 1;
  }

  const std::int64_t startedAt = nowMicros();
  std::int64_t since = 0;
  std::uint64_t received = 0;
  std::uint64_t written = 0;
  std::uint64_t missed = 0;
  // Reused for every event written: its texts and bytes keep their room, so
  // an event costs no allocation of its own on the way to the file.
  ui::LoggedEvent logged;
  ui::LocalTimeCache localTime;
  // Traffic comes in runs from one source: the last one is looked up once.
  const std::string* lastId = nullptr;
  Source* lastSource = nullptr;
  // When the file was last handed what was written, and how many events
  // that was.
  std::int64_t flushedAt = 0;
  std::uint64_t flushedCount = 0;
  bool done = false;
  bool readEvents = true;  // the first read takes what came before the wait
  bool listPorts = false;
  int status = 0;
  std::string failure;

  try {
    while (!done) {
      const bool stopping = stop.load();
      std::size_t lastRead = 0;
      if (readEvents || stopping) {
        const std::span<TimedEvent> events = engine.eventsAfter(since);
        lastRead = events.size();
        for (TimedEvent& t : events) {
          ui::RecordedEvent& e = t.event;
          // The engine keeps a bounded history: numbers skipped were lost
          // before they could be read.
          if (since > 0 && e.seq > since + 1)
            missed += static_cast<std::uint64_t>(e.seq - since - 1);
          since = e.seq;
          if (!lastSource || *lastId != e.source) {
            const auto entry = sources.try_emplace(e.source).first;
            lastId = &entry->first;
            lastSource = &entry->second;
          }
          Source& source = *lastSource;
          if (source.name.empty()) source.name = e.source;
          ++source.received;
          ++received;
          if (!eventPasses(o, e, source.name)) continue;
          ui::RecordedEvent& r = logged.event;
          r.seq = e.seq;
          r.kind.swap(e.kind);
          r.type = e.type;
          r.channel = e.channel;
          r.note = e.note;
          r.velocity = e.velocity;
          r.deltaMs = e.deltaMs;
          r.raw.swap(e.raw);
          r.source.assign(source.name);
          r.destination.swap(e.destination);
          r.timeNs = e.timeNs;
          r.param = e.param;
          logged.time = localTime.at(t.unixMicros);
          out->add(logged, t.unixMicros);
          ++source.written;
          ++written;
          if ((o.count > 0 && written >= o.count) ||
              (!o.until.empty() && r.raw.size() >= o.until.size() &&
               std::equal(o.until.begin(), o.until.end(), r.raw.begin()))) {
            done = true;
            break;
          }
        }
      }
      const std::int64_t now = nowMicros();
      // Lines reach the file at most kFlushEvery after they were read (and
      // at once after a pause); in a stream they go in a few large writes
      // instead of one per read, each of which costs a system call.
      if (written > flushedCount && (now - flushedAt >= kFlushEvery || now < flushedAt)) {
        out->flush();
        flushedAt = now;
        flushedCount = written;
      }
      if (o.durationMicros > 0 && now - startedAt >= o.durationMicros) done = true;
      // A stop request ends after one more read, which takes what the
      // engine recorded up to it.
      if (stopping) done = true;
      if (done) break;
      if (listPorts) connectNew(engine.listInputs());
      listPorts = false;
      // A full read means more are waiting: read again without a wait.
      readEvents = lastRead >= EngineSession::kReadLimit;
      if (readEvents) continue;
      if (lastRead > 0) {
        // Traffic is flowing: let more of it gather (a stop request ends the
        // pause), then wait for the engine's notice as usual.
        int gatherMs = kGatherMs;
        if (o.durationMicros > 0)
          gatherMs = static_cast<int>(std::clamp<std::int64_t>(
              (o.durationMicros - (now - startedAt) + 999) / 1000, 0, gatherMs));
        pollfd stopWatch{.fd = stopFd, .events = POLLIN, .revents = 0};
        if (gatherMs > 0 && ::poll(&stopWatch, stopFd >= 0 ? 1 : 0, gatherMs) < 0 && errno != EINTR)
          throw EngineFailure(fmt::format("cannot wait for the engine: {}", std::strerror(errno)));
      }

      // Sleep until the engine has news or a stop is asked for; only a
      // --duration bounds the wait, by its end.
      int timeoutMs = -1;
      if (o.durationMicros > 0)
        timeoutMs = static_cast<int>(
            std::min<std::int64_t>((o.durationMicros - (now - startedAt) + 999) / 1000, INT32_MAX));
      if (written > flushedCount) {
        // Lines wait in memory: wake when they are due.
        const auto dueMs = static_cast<int>(
            std::clamp<std::int64_t>((flushedAt + kFlushEvery - now + 999) / 1000, 0, kFlushEvery));
        timeoutMs = timeoutMs < 0 ? dueMs : std::min(timeoutMs, dueMs);
      }
      pollfd watched[2] = {{.fd = noticeFd, .events = POLLIN, .revents = 0},
                           {.fd = stopFd, .events = POLLIN, .revents = 0}};
      const int ready = ::poll(watched, stopFd >= 0 ? 2 : 1, timeoutMs);
      if (ready < 0 && errno != EINTR)
        throw EngineFailure(fmt::format("cannot wait for the engine: {}", std::strerror(errno)));
      if (ready > 0 && (watched[0].revents & POLLIN) != 0) {
        // Cleared before the bits are taken: a notice raised in between
        // leaves it readable for one more wake instead of being lost.
        std::uint64_t count = 0;
        while (::read(noticeFd, &count, sizeof count) > 0) {
        }
        const std::uint32_t bits = engine.takeNotices();
        readEvents = (bits & QVR_NOTICE_EVENTS) != 0;
        listPorts = o.follow && (bits & QVR_NOTICE_PORTS) != 0;
      }
    }
    out->finish();
  } catch (const ui::CaptureFileError& e) {
    failure = e.what();
    status = 1;
  } catch (const EngineFailure& e) {
    failure = e.what();
    status = 1;
    try {
      out->finish();
    } catch (const ui::CaptureFileError&) {
    }
  }
  if (!failure.empty()) err << fmt::format("{}: {}\n", program, failure);

  std::int64_t dropped = 0;
  try {
    dropped = engine.stats().dropped;
  } catch (const EngineFailure&) {
  }
  err << fmt::format("{}: received {} · dropped {} · written {}", program, received, dropped,
                     written);
  if (missed > 0) err << fmt::format(" · missed {} (read too late)", missed);
  if (out && out->files() > 1) err << fmt::format(" · {} files", out->files());
  err << "\n";
  for (const auto& [id, s] : sources)
    if (s.received > 0)
      err << fmt::format("  {} ({}): received {} · written {}\n", s.name, id, s.received,
                         s.written);
  return status;
}

}  // namespace qvr::capture
