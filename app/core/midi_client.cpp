/*
 * Passes UI calls to the engine library and converts the replies into UI records, while change
 * notices travel the other way. A call awaits its EngineApi counterpart, and the conversion
 * functions clamp 64-bit counts and widen bytes to int. For notices, one NoticeWatch per library
 * reads the descriptor on the main loop and emits the bits, which each subscribed EngineClient
 * emits again on its own signal. Watching begins only when signalNotice() is called with the
 * library ready.
 */
#include "app/core/midi_client.h"

#include <glibmm/main.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <utility>

namespace qvr::ui {

namespace {

// The one watch of a library's notice descriptor: when it becomes readable,
// it is read empty and the notice bits are taken, then handed to every
// client of that library. It sleeps while nothing changes.
class NoticeWatch {
 public:
  // Finds or creates the watch for this library, keyed by its address. The map has no lock, so
  // calls have to come from one thread.
  static NoticeWatch& of(EngineLibrary& library) {
    // Never destroyed: clients held in static storage may outlive any order.
    static auto* const watches = new std::map<EngineLibrary*, NoticeWatch*>();
    // Indexing inserts a null pointer for a new library, and the reference lets the new watch be
    // stored straight into the map.
    NoticeWatch*& watch = (*watches)[&library];
    if (!watch) watch = new NoticeWatch(library);
    return *watch;
  }

  // Every call tries to start, so a watch requested before the library was ready begins with a
  // later call.
  sigc::signal<void(unsigned)>& signal() {
    start();
    return signal_;
  }

 private:
  explicit NoticeWatch(EngineLibrary& library) : library_(library) {}

  void start() {
    // A second handler on the same descriptor would compete for its notices, so a connected watch
    // is left alone.
    if (io_.connected() || !library_.ready()) return;
    const int fd = library_.noticeFd();
    if (fd < 0) return;
    // Capturing this is sound because a watch is never deleted.
    io_ = Glib::signal_io().connect(
        [this, fd](Glib::IOCondition) {
          std::uint64_t count = 0;
          // The values read are discarded; reading only makes the descriptor quiet again, or this
          // handler would run endlessly. The loop ends when read returns zero or an error, so the
          // descriptor must be non-blocking, or the main loop would hang here.
          while (::read(fd, &count, sizeof count) > 0) {
          }
          // The bits are taken after the descriptor is emptied: a change signalled in between
          // makes it readable again, whereas emptying it last could swallow that signal.
          detach(take());
          // Returning true keeps the handler connected for the next notice.
          return true;
        },
        fd, Glib::IO_IN);
  }

  // Runs detached, with no caller to receive a failure, so exceptions end here.
  Task<void> take() {
    unsigned bits = 0;
    try {
      bits = co_await EngineApi(library_).takeNotices();
    } catch (...) {
      co_return;  // the library went away: nothing more to hear
    }
    // The bits can be zero when an earlier take has already collected them; listeners are then not
    // woken.
    if (bits != 0) signal_.emit(bits);
  }

  EngineLibrary& library_;
  // Also tells start() whether the descriptor is already being watched.
  sigc::connection io_;
  sigc::signal<void(unsigned)> signal_;
};

}  // namespace

sigc::signal<void(unsigned)>& EngineClient::signalNotice() {
  // The returned signal is valid even before the library is ready, but stays silent until a later
  // call makes this connection. The handler captures this client, which is why the destructor
  // disconnects watch_.
  if (!watch_.connected() && api_.library().ready()) {
    watch_ = NoticeWatch::of(api_.library()).signal().connect([this](unsigned bits) {
      notice_.emit(bits);
    });
  }
  return notice_;
}

// Values above the signed maximum stay at 9223372036854775807 instead of turning negative. The
// comparison is made in unsigned arithmetic, before the cast.
std::int64_t clampToInt64(std::uint64_t value) {
  constexpr auto kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  return static_cast<std::int64_t>(value > kMax ? kMax : value);
}

PortInfo toPortInfo(const PortInfoDto& dto) {
  return PortInfo{PortId{dto.id}, dto.name, dto.is_virtual};
}

namespace {
// Keeps an absent value distinct from zero, since channel 0 and note 0 are real values.
std::optional<int> widen(const std::optional<std::uint8_t>& v) {
  if (!v) return std::nullopt;
  return static_cast<int>(*v);
}
std::vector<int> widen(const std::vector<std::uint8_t>& bytes) {
  return std::vector<int>(bytes.begin(), bytes.end());
}
// Values outside a byte wrap instead of being refused: 300 becomes 44 and -1 becomes 255.
std::vector<std::uint8_t> lowBytes(const std::vector<int>& values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size());
  for (int v : values) out.push_back(static_cast<std::uint8_t>(v & 0xFF));
  return out;
}
// Converts every record of a reply list with `convert`.
template <class Dto, class Convert>
auto convertAll(const std::vector<Dto>& dtos, Convert convert) {
  // The call inside decltype is never evaluated, so front() does no harm on an empty list.
  std::vector<decltype(convert(dtos.front()))> out;
  out.reserve(dtos.size());
  for (const auto& d : dtos) out.push_back(convert(d));
  return out;
}
}  // namespace

RecordedEvent toRecordedEvent(const EventDto& dto) {
  RecordedEvent e;
  e.seq = clampToInt64(dto.seq);
  e.kind = eventKindName(dto.kind);
  // The name and the type below both come from dto.kind, so they always agree.
  e.type = dto.kind;
  e.channel = widen(dto.channel);
  e.note = widen(dto.note);
  e.velocity = widen(dto.velocity);
  e.deltaMs = dto.delta_ms;
  e.raw = dto.raw;
  e.source = dto.source;
  e.destination = dto.destination;
  return e;
}

RecordedEvent toTimedRecordedEvent(const TimedEventDto& dto) {
  RecordedEvent e = toRecordedEvent(dto.event);
  // 0 stands for a clock before the epoch: no usable time.
  if (dto.time_ns != 0) e.timeNs = clampToInt64(dto.time_ns);
  return e;
}

EngineStats toEngineStats(const StatsDto& dto) {
  EngineStats s;
  s.total = clampToInt64(dto.total);
  s.dropped = clampToInt64(dto.dropped);
  s.activeNotes = dto.active_notes;
  s.kinds.reserve(dto.kinds.size());
  for (const auto& k : dto.kinds) s.kinds.push_back(KindCount{k.kind, clampToInt64(k.count)});
  return s;
}

ActiveNote toActiveNote(const NoteDto& dto) {
  return ActiveNote{dto.channel, dto.note};
}

RouteInfo toRouteInfo(const RouteDto& dto) {
  return RouteInfo{dto.id,      PortId{dto.source}, PortId{dto.target},
                   dto.enabled, dto.transpose,      widen(dto.channels)};
}

LoopbackPair toLoopbackPair(const LoopbackDto& dto) {
  return LoopbackPair{PortId{dto.input}};
}

SequencerGraph toSequencerGraph(const GraphDto& dto) {
  SequencerGraph g;
  for (const GraphClientDto& c : dto.clients)
    g.clients.push_back(GraphClient{c.client, c.name, c.kind == "kernel", c.card, c.pid});
  for (const GraphPortDto& p : dto.ports)
    g.ports.push_back(GraphPort{PortId{p.id}, p.client, p.name, p.capabilities, p.type});
  for (const GraphSubscriptionDto& s : dto.subscriptions) {
    g.connections.push_back(GraphConnection{PortId{s.sender}, PortId{s.dest}, s.exclusive,
                                            s.time_update, s.time_real, s.queue});
  }
  for (const TapDto& t : dto.taps) g.taps.push_back(TapInfo{PortId{t.source}, PortId{t.target}});
  return g;
}

void EngineClient::initBridge(const EngineLibrary::Options& options) {
  EngineLibrary::instance().init(options);
}

Task<std::vector<PortInfo>> EngineClient::listInputs() {
  auto dtos = co_await api_.listInputPorts();
  co_return convertAll(dtos, toPortInfo);
}

Task<std::vector<PortInfo>> EngineClient::listOutputs() {
  auto dtos = co_await api_.listOutputPorts();
  co_return convertAll(dtos, toPortInfo);
}

// The id is taken by value so that it lives in the coroutine's own frame across the suspension; a
// reference could outlive the caller's string.
Task<void> EngineClient::connectInput(PortId id) {
  co_await api_.connectInput(std::move(id.value));
}

Task<std::vector<PortId>> EngineClient::listConnectedInputs() {
  const std::vector<std::string> ids = co_await api_.connectedInputs();
  std::vector<PortId> out;
  out.reserve(ids.size());
  for (const std::string& id : ids) out.push_back(PortId{id});
  co_return out;
}

Task<void> EngineClient::disconnectInput(PortId id) {
  co_await api_.disconnectInput(std::move(id.value));
}

Task<void> EngineClient::connectOutput(PortId id) {
  co_await api_.connectOutput(std::move(id.value));
}

Task<void> EngineClient::disconnectOutput(PortId id) {
  co_await api_.disconnectOutput(std::move(id.value));
}

Task<void> EngineClient::send(PortId id, std::vector<int> bytes) {
  co_await api_.send(std::move(id.value), lowBytes(bytes));
}

Task<std::int64_t> EngineClient::panic() {
  std::uint32_t delivered = co_await api_.panic(false);
  co_return static_cast<std::int64_t>(delivered);
}

// Returns one batch, so a reader further behind calls again with the last seq it received. A
// negative position must not reach the cast: -1 would become the largest unsigned value and lie
// beyond every event.
Task<std::vector<RecordedEvent>> EngineClient::lastEvents(std::int64_t since) {
  // A negative position means "from the start".
  auto dtos =
      co_await api_.lastTimedEvents(since < 0 ? 0 : static_cast<std::uint64_t>(since), kEventBatch);
  co_return convertAll(dtos, toTimedRecordedEvent);
}

Task<void> EngineClient::clearEvents() {
  (void)co_await api_.clearEvents();
}

Task<EngineStats> EngineClient::stats() {
  StatsDto dto = co_await api_.stats();
  co_return toEngineStats(dto);
}

Task<std::vector<ActiveNote>> EngineClient::activeNotes() {
  auto dtos = co_await api_.activeNotes();
  co_return convertAll(dtos, toActiveNote);
}

Task<std::string> EngineClient::addRoute(PortId source, PortId target, std::vector<int> channels,
                                         int transpose) {
  // The engine call takes transpose before the channels, the reverse of this method's order.
  co_return co_await api_.addRoute(std::move(source.value), std::move(target.value), transpose,
                                   lowBytes(channels));
}

Task<void> EngineClient::removeRoute(std::string id) {
  co_await api_.removeRoute(std::move(id));
}

Task<void> EngineClient::setRouteEnabled(std::string id, bool enabled) {
  co_await api_.setRouteEnabled(std::move(id), enabled);
}

Task<void> EngineClient::setRouteTranspose(std::string id, int transpose) {
  co_await api_.setRouteTranspose(std::move(id), transpose);
}

Task<void> EngineClient::setRouteChannels(std::string id, std::vector<int> channels) {
  // An empty list stays empty, which keeps its meaning of every channel.
  co_await api_.setRouteChannels(std::move(id), lowBytes(channels));
}

namespace {
// A tempo in tenths of a BPM; out-of-range values are left for the engine to
// refuse with its own text.
std::uint32_t tenthsOf(double bpm) {
  // Rounding NaN or infinity has no usable result, and a negative number would wrap in the
  // unsigned cast, so all of these become 0.
  if (!std::isfinite(bpm) || bpm <= 0) return 0;
  // The cap keeps the product at 10,000,000 or less, well within 32 bits. Rounding goes to the
  // nearest tenth: 120.25 BPM gives 1202.5 and then 1203.
  return static_cast<std::uint32_t>(std::lround(std::min(bpm, 1e6) * 10.0));
}
}  // namespace

Task<void> EngineClient::startClock(PortId id, double bpm, bool resume) {
  co_await api_.startClock(id.value, tenthsOf(bpm), resume);
}

Task<void> EngineClient::stopClock() {
  co_await api_.stopClock();
}

Task<void> EngineClient::setClockTempo(double bpm) {
  co_await api_.setClockTempo(tenthsOf(bpm));
}

Task<ClockState> EngineClient::clockStatus() {
  const ClockStatusDto dto = co_await api_.clockStatus();
  ClockState s;
  s.running = dto.running;
  s.port = PortId{dto.port};
  // Reverses tenthsOf: 1203 tenths read as 120.3 BPM.
  s.bpm = static_cast<double>(dto.tenths) / 10.0;
  s.gone = PortId{dto.gone};
  co_return s;
}

Task<void> EngineClient::startLatency(LatencyRequest request) {
  // Negative counts become 0; cast directly, -1 would ask for 4294967295 probes.
  auto count = [](int v) { return static_cast<std::uint32_t>(std::max(v, 0)); };
  // Milliseconds become microseconds, so 2.5 gives 2500. NaN is replaced here because the clamp
  // below would let it through.
  const double us = std::isfinite(request.spacingMs) ? request.spacingMs * 1000.0 : 0.0;
  // The upper bound of 4e9 lies just under the 32-bit unsigned maximum of 4294967295.
  const auto spacing = static_cast<std::uint32_t>(std::lround(std::clamp(us, 0.0, 4e9)));
  co_await api_.startLatency(request.output.value, request.input.value, count(request.count),
                             count(request.warmup), spacing, request.randomSpacing,
                             request.noteProbes ? 1 : 0);
}

Task<void> EngineClient::stopLatency() {
  co_await api_.stopLatency();
}

Task<LatencyProgress> EngineClient::latencyStatus(int from) {
  const LatencyStatusDto dto = co_await api_.latencyStatus(static_cast<std::uint32_t>(std::max(from, 0)));
  LatencyProgress p;
  // Translates the engine's state numbers; 0 and any unknown number read as idle.
  switch (dto.state) {
    case 1: p.state = LatencyState::running; break;
    case 2: p.state = LatencyState::finished; break;
    case 3: p.state = LatencyState::stopped; break;
    case 4: p.state = LatencyState::failed; break;
    default: p.state = LatencyState::idle; break;
  }
  p.count = static_cast<int>(dto.count);
  p.sent = static_cast<int>(dto.sent);
  p.judged = static_cast<int>(dto.judged);
  p.error = dto.error;
  // Holds only the arrivals of this reply, not those before `from`, so a caller polling in steps
  // has to keep the earlier ones. Times turn from nanoseconds into milliseconds: 1,500,000 becomes
  // 1.5.
  p.arrivals.reserve(dto.arrivals.size());
  for (const LatencyArrivalDto& a : dto.arrivals)
    p.arrivals.push_back({static_cast<int>(a.id), static_cast<double>(a.ns) / 1e6, a.reordered});
  co_return p;
}

Task<std::vector<RouteInfo>> EngineClient::listRoutes() {
  auto dtos = co_await api_.listRoutes();
  co_return convertAll(dtos, toRouteInfo);
}

Task<PortId> EngineClient::publishSource(std::string name) {
  std::string id = co_await api_.publishSource(std::move(name));
  co_return PortId{std::move(id)};
}

Task<void> EngineClient::unpublishSource(PortId id) {
  co_await api_.unpublishSource(std::move(id.value));
}

Task<LoopbackPair> EngineClient::createLoopback(std::string name) {
  LoopbackDto dto = co_await api_.createLoopback(std::move(name));
  co_return toLoopbackPair(dto);
}

Task<void> EngineClient::removeLoopback(PortId id) {
  co_await api_.removeLoopback(std::move(id.value));
}

Task<bool> EngineClient::supportsLoopback() {
  co_return co_await api_.supportsLoopback();
}

Task<SequencerGraph> EngineClient::sequencerGraph() {
  auto dto = co_await api_.sequencerGraph();
  co_return toSequencerGraph(dto);
}

Task<void> EngineClient::connectPorts(PortId sender, PortId dest, bool exclusive, bool timeUpdate,
                                      bool timeReal) {
  // The three flags are all bool, so swapping two of them would still compile; their order has to
  // match the engine call.
  co_await api_.connectPorts(std::move(sender.value), std::move(dest.value), exclusive, timeUpdate,
                             timeReal);
}

Task<void> EngineClient::disconnectPorts(PortId sender, PortId dest) {
  co_await api_.disconnectPorts(std::move(sender.value), std::move(dest.value));
}

// No record of the tap is kept here; the taps in force are read back through sequencerGraph().
Task<void> EngineClient::addTap(PortId source, PortId target) {
  co_await api_.addTap(std::move(source.value), std::move(target.value));
}

Task<void> EngineClient::removeTap(PortId source, PortId target) {
  co_await api_.removeTap(std::move(source.value), std::move(target.value));
}

}  // namespace qvr::ui
