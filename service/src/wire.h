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
#include <type_traits>
#include <vector>

#include "model/records.h"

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

// ---- Records: every record of model/records.h, through its field list.

template <class T>
void put_field(Writer& w, const T& v);

template <wire_model::Record T>
void put(Writer& w, const T& v) {
  T::fields(v, [&w](const char*, const auto& member) { put_field(w, member); });
}

// A list of strings (connected_inputs) is written as its count and each string.
inline void put(Writer& w, const std::string& v) {
  w.str(v);
}

template <class T>
void put_list(Writer& w, const std::vector<T>& list) {
  w.count(list.size());
  for (const T& item : list) put(w, item);
}

template <class T>
void put_field(Writer& w, const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    w.boolean(v);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    w.u8(v);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    w.i32(v);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    w.u32(v);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    w.u64(v);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    w.u64(static_cast<uint64_t>(v));
  } else if constexpr (std::is_same_v<T, double>) {
    w.f64(v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    w.str(v);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    w.bytes(v);
  } else if constexpr (std::is_same_v<T, std::optional<uint8_t>>) {
    w.opt_u8(v);
  } else if constexpr (std::is_same_v<T, EventKind>) {
    w.str(eventKindName(v));
  } else if constexpr (wire_model::kIsList<T>) {
    put_list(w, v);
  } else if constexpr (wire_model::Record<T>) {
    put(w, v);
  } else {
    static_assert(wire_model::kUnhandled<T>, "no wire encoding for this member type");
  }
}

template <class F>
auto get_list(Reader& r, const char* field, F get_one) {
  const size_t n = r.count(field);
  std::vector<decltype(get_one(r))> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) out.push_back(get_one(r));
  return out;
}

template <class T>
void get_field(Reader& r, const char* field, T& v);

// Reads one record; a WireError names the field that did not fit.
template <wire_model::Record T>
T get(Reader& r) {
  T v;
  T::fields(v, [&r](const char* field, auto& member) { get_field(r, field, member); });
  return v;
}

template <class T>
void get_field(Reader& r, const char* field, T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    v = r.boolean(field);
  } else if constexpr (std::is_same_v<T, uint8_t>) {
    v = r.u8(field);
  } else if constexpr (std::is_same_v<T, int32_t>) {
    v = r.i32(field);
  } else if constexpr (std::is_same_v<T, uint32_t>) {
    v = r.u32(field);
  } else if constexpr (std::is_same_v<T, uint64_t>) {
    v = r.u64(field);
  } else if constexpr (std::is_same_v<T, int64_t>) {
    v = static_cast<int64_t>(r.u64(field));
  } else if constexpr (std::is_same_v<T, double>) {
    v = r.f64(field);
  } else if constexpr (std::is_same_v<T, std::string>) {
    v = r.str(field);
  } else if constexpr (std::is_same_v<T, Bytes>) {
    v = r.bytes(field);
  } else if constexpr (std::is_same_v<T, std::optional<uint8_t>>) {
    v = r.opt_u8(field);
  } else if constexpr (std::is_same_v<T, EventKind>) {
    v = parseEventKind(r.str(field));
  } else if constexpr (wire_model::kIsList<T>) {
    v = get_list(r, field, get<typename wire_model::IsList<T>::Element>);
  } else if constexpr (wire_model::Record<T>) {
    v = get<T>(r);
  } else {
    static_assert(wire_model::kUnhandled<T>, "no wire encoding for this member type");
  }
}

}  // namespace qvr::wire
