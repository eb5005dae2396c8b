// Byte encoding of requests and decoding of replies of the engine call
// protocol: little-endian, no padding; strings and byte lists carry a signed
// 32-bit count first; strings are UTF-8 and are validated strictly on decode.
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

namespace qvr::ui::wire {

// How a request buffer is obtained and grown. The engine library's allocator in
// production; malloc/realloc in tests.
struct BufferOps {
  std::uint8_t* (*allocate)(std::int32_t length) = nullptr;
  std::uint8_t* (*resize)(std::uint8_t* buffer, std::int32_t oldLength,
                          std::int32_t newLength) = nullptr;
  // Optional: gives back a buffer that was never handed over.
  void (*release)(std::uint8_t* buffer, std::int32_t length) = nullptr;
};

// The process heap; the buffers come from calloc/realloc and are released with
// std::free.
BufferOps heapBufferOps();

// A request under construction in a buffer from BufferOps. The buffer is handed
// over with release(); a writer destroyed before that gives it back through
// BufferOps::release when there is one.
class RequestWriter {
 public:
  explicit RequestWriter(BufferOps ops, std::int32_t initialCapacity = 64);
  RequestWriter(RequestWriter&&) noexcept;
  RequestWriter(const RequestWriter&) = delete;
  RequestWriter& operator=(const RequestWriter&) = delete;
  ~RequestWriter();

  RequestWriter& boolean(bool v);
  RequestWriter& u8(std::uint8_t v);
  RequestWriter& i32(std::int32_t v);
  RequestWriter& u32(std::uint32_t v);
  RequestWriter& u64(std::uint64_t v);
  RequestWriter& string(std::string_view v);
  RequestWriter& bytes(std::span<const std::uint8_t> v);

  std::int32_t length() const { return length_; }
  std::int32_t capacity() const { return capacity_; }
  const std::uint8_t* data() const { return buffer_; }
  std::vector<std::uint8_t> copy() const { return {buffer_, buffer_ + length_}; }

  struct Released {
    std::uint8_t* buffer;
    std::int32_t capacity;
    std::int32_t length;
  };
  // Gives up the buffer (for engine_dispatch).
  Released release();

 private:
  void put(const void* bytes, std::size_t count);
  void reserve(std::size_t extra);

  BufferOps ops_;
  std::uint8_t* buffer_ = nullptr;
  std::int32_t capacity_ = 0;
  std::int32_t length_ = 0;
  std::int32_t initialCapacity_;
};

// A reply that does not match the protocol (truncated, trailing bytes, a count
// out of range, a boolean other than 0/1, a string that is not UTF-8).
class MalformedReply : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ReplyReader {
 public:
  explicit ReplyReader(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  bool boolean();
  std::uint8_t u8();
  std::int32_t i32();
  std::uint32_t u32();
  std::uint64_t u64();
  double f64();
  std::string string();
  std::vector<std::uint8_t> bytes();
  // The same, read into `out` (its room is reused).
  void stringInto(std::string& out);
  template <class Integer>
  void bytesInto(std::vector<Integer>& out) {
    const auto raw = take(static_cast<std::size_t>(count(1)));
    out.assign(raw.begin(), raw.end());
  }
  std::optional<std::uint8_t> optionalU8();
  // A list count: non-negative and not more than the bytes left could hold
  // with `minRecordSize` bytes per record.
  std::int32_t count(std::size_t minRecordSize);

  // One record of model/records.h, read through its field list.
  template <wire_model::Record T>
  T record() {
    T v;
    T::fields(v, [&](const char*, auto& member) { field(member); });
    return v;
  }
  // A list of records, its count checked against the smallest record.
  template <wire_model::Record T>
  std::vector<T> records() {
    // Worked out once at run time: a record with a string member cannot be
    // made in a constant expression by every compiler this builds with.
    static const std::size_t kMinSize = wire_model::min_size<T>();
    return list(kMinSize, [](ReplyReader& r) { return r.record<T>(); });
  }

  PortInfoDto portInfo() { return record<PortInfoDto>(); }
  EventDto event() { return record<EventDto>(); }
  TimedEventDto timedEvent() { return record<TimedEventDto>(); }
  RouteDto route() { return record<RouteDto>(); }
  KindCountDto kindCount() { return record<KindCountDto>(); }
  StatsDto stats() { return record<StatsDto>(); }
  NoteDto note() { return record<NoteDto>(); }
  LoopbackDto loopback() { return record<LoopbackDto>(); }
  GraphDto graph() { return record<GraphDto>(); }

  template <class F>
  auto list(std::size_t minRecordSize, F readOne) -> std::vector<decltype(readOne(*this))> {
    std::int32_t n = count(minRecordSize);
    std::vector<decltype(readOne(*this))> out;
    out.reserve(static_cast<std::size_t>(n));
    for (std::int32_t i = 0; i < n; ++i) out.push_back(readOne(*this));
    return out;
  }

  std::size_t remaining() const { return bytes_.size() - pos_; }
  // Fails unless every byte was read.
  void expectEnd() const;

 private:
  std::span<const std::uint8_t> take(std::size_t n);

  template <class T>
  void field(T& v) {
    if constexpr (std::is_same_v<T, bool>) {
      v = boolean();
    } else if constexpr (std::is_same_v<T, std::uint8_t>) {
      v = u8();
    } else if constexpr (std::is_same_v<T, std::int32_t>) {
      v = i32();
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
      v = u32();
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
      v = u64();
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
      v = static_cast<std::int64_t>(u64());
    } else if constexpr (std::is_same_v<T, double>) {
      v = f64();
    } else if constexpr (std::is_same_v<T, std::string>) {
      stringInto(v);
    } else if constexpr (std::is_same_v<T, Bytes>) {
      bytesInto(v);
    } else if constexpr (std::is_same_v<T, std::optional<std::uint8_t>>) {
      v = optionalU8();
    } else if constexpr (std::is_same_v<T, EventKind>) {
      v = kindName();
    } else if constexpr (wire_model::kIsList<T>) {
      v = records<typename wire_model::IsList<T>::Element>();
    } else if constexpr (wire_model::Record<T>) {
      v = record<T>();
    } else {
      static_assert(wire_model::kUnhandled<T>, "no wire encoding for this member type");
    }
  }
  // A string, checked to be UTF-8, as a view into the reply.
  std::string_view text();
  // A kind's name (a UTF-8 string) as its kind.
  EventKind kindName();

  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// True when `text` is well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool isValidUtf8(std::string_view text);

}  // namespace qvr::ui::wire
