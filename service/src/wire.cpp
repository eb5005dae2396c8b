/*
 * Implements the out-of-line half of the encoding. Writer calls append to one growing byte vector
 * and return the writer, so they chain; numbers are split and rebuilt by shifting, which keeps the
 * layout independent of the host's byte order. On the reading side all values pass through take(),
 * the one place that moves pos_, so its bounds check covers numbers, strings and lists alike. The
 * stream holds no field tags: a reader must ask for values in the order they were written.
 */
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
  // The count travels as a signed 32-bit value, so 2147483647 is the largest that passes.
  if (n > static_cast<size_t>(std::numeric_limits<int32_t>::max())) {
    throw WireError("list of " + std::to_string(n) + " elements is too long to encode");
  }
  return i32(static_cast<int32_t>(n));
}

Writer& Writer::str(std::string_view v) {
  if (!utf8::valid(v)) {
    // The count must be that of the repaired text, since U+FFFD takes three bytes: 'a' followed by
    // 0xFF goes out with count 4, not 2.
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
  // Comparing with remaining() avoids a sum pos_ + n that could wrap. On failure pos_ stays where
  // it was.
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
  // Widening before the shift keeps the top byte out of int's sign bit. Bytes 01 02 00 00 give
  // 0x0201, which is 513.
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
  // Checked before callers reserve memory, so a huge count in a short message throws instead of
  // allocating.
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

}  // namespace qvr::wire
