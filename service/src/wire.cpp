#include "service/src/wire.h"

#include <bit>
#include <cstring>
#include <limits>
#include <string>

#include "service/src/utf8.h"

namespace qvr::wire {
namespace {

std::string describe(const char* field) {
  return std::string("field '") + field + "'";
}

}  // namespace

Writer& Writer::u32(uint32_t v) {
  for (int i = 0; i < 4; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

Writer& Writer::u64(uint64_t v) {
  for (int i = 0; i < 8; ++i) out_.push_back(static_cast<uint8_t>(v >> (8 * i)));
  return *this;
}

Writer& Writer::f64(double v) {
  return u64(std::bit_cast<uint64_t>(v));
}

Writer& Writer::count(size_t n) {
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw WireError("list of " + std::to_string(n) + " elements is too long to encode");
  }
  return i32(static_cast<int32_t>(n));
}

Writer& Writer::str(std::string_view v) {
  if (!utf8::valid(v)) {
    const std::string fixed = utf8::lossy(v);
    count(fixed.size());
    out_.insert(out_.end(), fixed.begin(), fixed.end());
    return *this;
  }
  count(v.size());
  out_.insert(out_.end(), v.begin(), v.end());
  return *this;
}

Writer& Writer::bytes(std::span<const uint8_t> v) {
  count(v.size());
  out_.insert(out_.end(), v.begin(), v.end());
  return *this;
}

Writer& Writer::opt_u8(std::optional<uint8_t> v) {
  boolean(v.has_value());
  if (v) u8(*v);
  return *this;
}

std::span<const uint8_t> Reader::take(size_t n, const char* field) {
  if (n > remaining()) {
    throw WireError(describe(field) + " needs " + std::to_string(n) + " bytes at offset " +
                    std::to_string(pos_) + " but the message has only " +
                    std::to_string(remaining()) + " left");
  }
  auto out = data_.subspan(pos_, n);
  pos_ += n;
  return out;
}

uint8_t Reader::u8(const char* field) {
  return take(1, field)[0];
}

bool Reader::boolean(const char* field) {
  const uint8_t b = u8(field);
  if (b > 1) {
    throw WireError(describe(field) + " is a boolean but holds " + std::to_string(b));
  }
  return b == 1;
}

uint32_t Reader::u32(const char* field) {
  const auto s = take(4, field);
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(s[i]) << (8 * i);
  return v;
}

uint64_t Reader::u64(const char* field) {
  const auto s = take(8, field);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<uint64_t>(s[i]) << (8 * i);
  return v;
}

double Reader::f64(const char* field) {
  return std::bit_cast<double>(u64(field));
}

size_t Reader::count(const char* field) {
  const int32_t n = i32(field);
  if (n < 0) {
    throw WireError(describe(field) + " has a negative count " + std::to_string(n));
  }
  if (static_cast<size_t>(n) > remaining()) {
    throw WireError(describe(field) + " has a count of " + std::to_string(n) +
                    " but the message has only " + std::to_string(remaining()) + " bytes left");
  }
  return static_cast<size_t>(n);
}

std::string Reader::str(const char* field) {
  const size_t n = count(field);
  const auto s = take(n, field);
  std::string out(reinterpret_cast<const char*>(s.data()), s.size());
  if (!utf8::valid(out)) throw WireError(describe(field) + " is not valid UTF-8");
  return out;
}

Bytes Reader::bytes(const char* field) {
  const size_t n = count(field);
  const auto s = take(n, field);
  return Bytes(s.begin(), s.end());
}

std::optional<uint8_t> Reader::opt_u8(const char* field) {
  if (!boolean(field)) return std::nullopt;
  return u8(field);
}

// ---- Records.

void put(Writer& w, const PortInfoDto& v) {
  w.str(v.id).str(v.name).boolean(v.is_virtual);
}

void put(Writer& w, const EventDto& v) {
  w.u64(v.seq).str(v.source).str(v.kind).opt_u8(v.channel).opt_u8(v.note).opt_u8(v.velocity);
  w.f64(v.delta_ms).bytes(v.raw).str(v.destination);
}

void put(Writer& w, const RouteDto& v) {
  w.str(v.id).str(v.source).str(v.target).boolean(v.enabled).i32(v.transpose).bytes(v.channels);
}

void put(Writer& w, const TimedEventDto& v) {
  put(w, v.event);
  w.u64(v.time_ns);
}

void put(Writer& w, const KindCountDto& v) {
  w.str(v.kind).u64(v.count);
}

void put(Writer& w, const StatsDto& v) {
  w.u64(v.total).u64(v.dropped).u32(v.active_notes);
  put_list(w, v.kinds);
}

void put(Writer& w, const NoteDto& v) {
  w.u8(v.channel).u8(v.note);
}

void put(Writer& w, const LoopbackDto& v) {
  w.str(v.input).str(v.output);
}

void put(Writer& w, const GraphClientDto& v) {
  w.i32(v.client).str(v.name).str(v.kind).i32(v.card).i32(v.pid);
}

void put(Writer& w, const GraphPortDto& v) {
  w.str(v.id).i32(v.client).str(v.name).u32(v.capabilities).u32(v.type);
}

void put(Writer& w, const GraphSubscriptionDto& v) {
  w.str(v.sender).str(v.dest).boolean(v.exclusive).boolean(v.time_update).boolean(v.time_real);
  w.i32(v.queue);
}

void put(Writer& w, const TapDto& v) {
  w.str(v.source).str(v.target);
}

void put(Writer& w, const GraphDto& v) {
  put_list(w, v.clients);
  put_list(w, v.ports);
  put_list(w, v.subscriptions);
  put_list(w, v.taps);
}

PortInfoDto get_port_info(Reader& r) {
  PortInfoDto v;
  v.id = r.str("id");
  v.name = r.str("name");
  v.is_virtual = r.boolean("is_virtual");
  return v;
}

EventDto get_event(Reader& r) {
  EventDto v;
  v.seq = r.u64("seq");
  v.source = r.str("source");
  v.kind = r.str("kind");
  v.channel = r.opt_u8("channel");
  v.note = r.opt_u8("note");
  v.velocity = r.opt_u8("velocity");
  v.delta_ms = r.f64("delta_ms");
  v.raw = r.bytes("raw");
  v.destination = r.str("destination");
  return v;
}

TimedEventDto get_timed_event(Reader& r) {
  TimedEventDto v;
  v.event = get_event(r);
  v.time_ns = r.u64("time_ns");
  return v;
}

RouteDto get_route(Reader& r) {
  RouteDto v;
  v.id = r.str("id");
  v.source = r.str("source");
  v.target = r.str("target");
  v.enabled = r.boolean("enabled");
  v.transpose = r.i32("transpose");
  v.channels = r.bytes("channels");
  return v;
}

KindCountDto get_kind_count(Reader& r) {
  KindCountDto v;
  v.kind = r.str("kind");
  v.count = r.u64("count");
  return v;
}

StatsDto get_stats(Reader& r) {
  StatsDto v;
  v.total = r.u64("total");
  v.dropped = r.u64("dropped");
  v.active_notes = r.u32("active_notes");
  v.kinds = get_list(r, "kinds", get_kind_count);
  return v;
}

NoteDto get_note(Reader& r) {
  NoteDto v;
  v.channel = r.u8("channel");
  v.note = r.u8("note");
  return v;
}

LoopbackDto get_loopback(Reader& r) {
  LoopbackDto v;
  v.input = r.str("input");
  v.output = r.str("output");
  return v;
}

GraphDto get_graph(Reader& r) {
  GraphDto v;
  v.clients = get_list(r, "clients", [](Reader& in) {
    GraphClientDto c;
    c.client = in.i32("client");
    c.name = in.str("name");
    c.kind = in.str("kind");
    c.card = in.i32("card");
    c.pid = in.i32("pid");
    return c;
  });
  v.ports = get_list(r, "ports", [](Reader& in) {
    GraphPortDto p;
    p.id = in.str("id");
    p.client = in.i32("client");
    p.name = in.str("name");
    p.capabilities = in.u32("capabilities");
    p.type = in.u32("type");
    return p;
  });
  v.subscriptions = get_list(r, "subscriptions", [](Reader& in) {
    GraphSubscriptionDto s;
    s.sender = in.str("sender");
    s.dest = in.str("dest");
    s.exclusive = in.boolean("exclusive");
    s.time_update = in.boolean("time_update");
    s.time_real = in.boolean("time_real");
    s.queue = in.i32("queue");
    return s;
  });
  v.taps = get_list(r, "taps", [](Reader& in) {
    TapDto t;
    t.source = in.str("source");
    t.target = in.str("target");
    return t;
  });
  return v;
}

}  // namespace qvr::wire
