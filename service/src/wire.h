// The byte encoding of the call protocol: little-endian numbers, no padding;
// strings and byte lists carry a signed 32-bit count first; an optional byte is
// a presence flag followed by the byte; lists of records carry their count
// first. The Reader never reads past its message: a short message, a negative
// or oversized count, a boolean other than 0/1 or a string that is not UTF-8
// throws WireError naming the field.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "service/src/dto.h"

namespace qvr::wire {

using Bytes = std::vector<uint8_t>;

class WireError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Writer {
 public:
  Writer() = default;
  explicit Writer(uint8_t status) { u8(status); }

  Writer& u8(uint8_t v) {
    out_.push_back(v);
    return *this;
  }
  Writer& boolean(bool v) { return u8(v ? 1 : 0); }
  Writer& u32(uint32_t v);
  Writer& i32(int32_t v) { return u32(static_cast<uint32_t>(v)); }
  Writer& u64(uint64_t v);
  Writer& f64(double v);
  // Strings that are not valid UTF-8 (a port name from a device, say) are
  // sent with U+FFFD in place of the bad bytes, so the reader can decode them.
  Writer& str(std::string_view v);
  Writer& bytes(std::span<const uint8_t> v);
  Writer& opt_u8(std::optional<uint8_t> v);
  Writer& count(size_t n);

  const Bytes& data() const { return out_; }
  Bytes take() { return std::move(out_); }

 private:
  Bytes out_;
};

class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}

  uint8_t u8(const char* field);
  bool boolean(const char* field);
  uint32_t u32(const char* field);
  int32_t i32(const char* field) { return static_cast<int32_t>(u32(field)); }
  uint64_t u64(const char* field);
  double f64(const char* field);
  std::string str(const char* field);
  Bytes bytes(const char* field);
  std::optional<uint8_t> opt_u8(const char* field);
  // A list count: not negative, and at most one record per remaining byte.
  size_t count(const char* field);

  size_t position() const { return pos_; }
  size_t remaining() const { return data_.size() - pos_; }
  bool at_end() const { return pos_ == data_.size(); }

 private:
  std::span<const uint8_t> take(size_t n, const char* field);
  std::span<const uint8_t> data_;
  size_t pos_ = 0;
};

// ---- Records.
void put(Writer& w, const PortInfoDto& v);
void put(Writer& w, const EventDto& v);
void put(Writer& w, const TimedEventDto& v);
void put(Writer& w, const RouteDto& v);
void put(Writer& w, const KindCountDto& v);
void put(Writer& w, const StatsDto& v);
void put(Writer& w, const NoteDto& v);
void put(Writer& w, const LoopbackDto& v);
void put(Writer& w, const GraphClientDto& v);
void put(Writer& w, const GraphPortDto& v);
void put(Writer& w, const GraphSubscriptionDto& v);
void put(Writer& w, const TapDto& v);
void put(Writer& w, const GraphDto& v);
inline void put(Writer& w, const std::string& v) {
  w.str(v);
}

template <class T>
void put_list(Writer& w, const std::vector<T>& list) {
  w.count(list.size());
  for (const T& item : list) put(w, item);
}

PortInfoDto get_port_info(Reader& r);
EventDto get_event(Reader& r);
TimedEventDto get_timed_event(Reader& r);
RouteDto get_route(Reader& r);
KindCountDto get_kind_count(Reader& r);
StatsDto get_stats(Reader& r);
NoteDto get_note(Reader& r);
LoopbackDto get_loopback(Reader& r);
GraphDto get_graph(Reader& r);

template <class F>
auto get_list(Reader& r, const char* field, F get_one) {
  const size_t n = r.count(field);
  std::vector<decltype(get_one(r))> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(get_one(r));
  return out;
}

}  // namespace qvr::wire
