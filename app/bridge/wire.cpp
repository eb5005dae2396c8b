/*
 * Turns values into little-endian request bytes and reply bytes back into values. Every write ends
 * in put(), which has reserve() make room through the BufferOps functions before copying. Every
 * read goes through take(), which checks the bytes left and advances the offset, so values must be
 * read in the order they were written. Counts are checked before they size anything, and text must
 * pass isValidUtf8(). Bad replies throw MalformedReply, while oversized requests and failed
 * allocations throw standard exceptions.
 */
#include "app/bridge/wire.h"

#include <fmt/format.h>

#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <utility>

namespace qvr::ui::wire {

namespace {

std::uint8_t* heapAllocate(std::int32_t length) {
  if (length <= 0) return nullptr;
  return static_cast<std::uint8_t*>(std::calloc(static_cast<std::size_t>(length), 1));
}

// When this returns null the old buffer is untouched and still belongs to the caller, as with a
// failed realloc.
std::uint8_t* heapResize(std::uint8_t* buffer, std::int32_t oldLength, std::int32_t newLength) {
  if (newLength <= 0) return nullptr;
  auto* grown =
      static_cast<std::uint8_t*>(std::realloc(buffer, static_cast<std::size_t>(newLength)));
  // realloc leaves the added tail unset; clearing it matches the zeroed memory of heapAllocate.
  // Growing from 8 to 16 clears bytes 8 to 15.
  if (grown && newLength > oldLength) {
    std::memset(grown + oldLength, 0, static_cast<std::size_t>(newLength - oldLength));
  }
  return grown;
}

// Shifts the value instead of copying its memory, so the result is the same on little- and
// big-endian machines.
template <class T>
void storeLittleEndian(std::uint8_t* out, T value) {
  static_assert(std::endian::native == std::endian::little ||
                std::endian::native == std::endian::big);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    out[i] = static_cast<std::uint8_t>(static_cast<std::uint64_t>(value) >> (8 * i));
  }
}

template <class T>
T loadLittleEndian(const std::uint8_t* in) {
  std::uint64_t v = 0;
  // The widening must come before the shift: a byte promotes to int, which is typically too narrow
  // for the shifts of 32 to 56 that an eight-byte value needs.
  for (std::size_t i = 0; i < sizeof(T); ++i) v |= static_cast<std::uint64_t>(in[i]) << (8 * i);
  return static_cast<T>(v);
}

// Counts are signed 32-bit on the wire and in BufferOps, which caps a request as well as each
// string or list.
constexpr std::int32_t kMaxCount = std::numeric_limits<std::int32_t>::max();

void heapRelease(std::uint8_t* buffer, std::int32_t) {
  std::free(buffer);
}

}  // namespace

BufferOps heapBufferOps() {
  return BufferOps{&heapAllocate, &heapResize, &heapRelease};
}

// ---- RequestWriter --------------------------------------------------------

RequestWriter::RequestWriter(BufferOps ops, std::int32_t initialCapacity)
    : ops_(ops), initialCapacity_(initialCapacity > 0 ? initialCapacity : 16) {}

// The source is left empty so that one destructor releases the buffer. It keeps its functions and
// initial capacity, so it can start a new request.
RequestWriter::RequestWriter(RequestWriter&& other) noexcept
    : ops_(other.ops_),
      buffer_(std::exchange(other.buffer_, nullptr)),
      capacity_(std::exchange(other.capacity_, 0)),
      length_(std::exchange(other.length_, 0)),
      initialCapacity_(other.initialCapacity_) {}

RequestWriter::~RequestWriter() {
  if (buffer_ && ops_.release) ops_.release(buffer_, capacity_);
}

// Doubles the capacity until `extra` more bytes fit: from 64 with 200 needed it goes to 128, then
// 256. Doubling keeps the number of resizes small across many short writes.
void RequestWriter::reserve(std::size_t extra) {
  std::size_t needed = static_cast<std::size_t>(length_) + extra;
  if (needed <= static_cast<std::size_t>(capacity_)) return;
  if (needed > static_cast<std::size_t>(kMaxCount))
    throw std::length_error("request larger than 2 GiB");
  std::size_t grown = capacity_ > 0 ? static_cast<std::size_t>(capacity_)
                                    : static_cast<std::size_t>(initialCapacity_);
  while (grown < needed) grown = grown * 2;
  // Doubling from 2^30 gives 2^31, one more than the limit. The clamped size still suffices,
  // because `needed` was checked against the same limit above.
  if (grown > static_cast<std::size_t>(kMaxCount)) grown = static_cast<std::size_t>(kMaxCount);
  auto newCapacity = static_cast<std::int32_t>(grown);
  std::uint8_t* next =
      buffer_ ? ops_.resize(buffer_, capacity_, newCapacity) : ops_.allocate(newCapacity);
  // Thrown before the members change, so the writer still owns its old buffer and the destructor
  // can release it.
  if (!next) throw std::bad_alloc();
  buffer_ = next;
  capacity_ = newCapacity;
}

void RequestWriter::put(const void* bytes, std::size_t count) {
  // An empty view may have a null data pointer, which memcpy must not be given. It also keeps an
  // empty write from allocating.
  if (count == 0) return;
  reserve(count);
  std::memcpy(buffer_ + length_, bytes, count);
  length_ += static_cast<std::int32_t>(count);
}

RequestWriter& RequestWriter::boolean(bool v) {
  return u8(v ? 1 : 0);
}

RequestWriter& RequestWriter::u8(std::uint8_t v) {
  put(&v, 1);
  return *this;
}

RequestWriter& RequestWriter::i32(std::int32_t v) {
  return u32(static_cast<std::uint32_t>(v));
}

RequestWriter& RequestWriter::u32(std::uint32_t v) {
  std::uint8_t b[4];
  storeLittleEndian(b, v);
  put(b, 4);
  return *this;
}

RequestWriter& RequestWriter::u64(std::uint64_t v) {
  std::uint8_t b[8];
  storeLittleEndian(b, v);
  put(b, 8);
  return *this;
}

// Text is written as given; UTF-8 is checked on the reading side. The size check comes first
// because the cast to a signed count would otherwise lose bits.
RequestWriter& RequestWriter::string(std::string_view v) {
  if (v.size() > static_cast<std::size_t>(kMaxCount))
    throw std::length_error("string larger than 2 GiB");
  i32(static_cast<std::int32_t>(v.size()));
  put(v.data(), v.size());
  return *this;
}

RequestWriter& RequestWriter::bytes(std::span<const std::uint8_t> v) {
  if (v.size() > static_cast<std::size_t>(kMaxCount))
    throw std::length_error("byte list larger than 2 GiB");
  i32(static_cast<std::int32_t>(v.size()));
  put(v.data(), v.size());
  return *this;
}

// The caller now owns the buffer and must free it by the means that match BufferOps. The writer is
// empty again and can be reused.
RequestWriter::Released RequestWriter::release() {
  Released r{buffer_, capacity_, length_};
  buffer_ = nullptr;
  capacity_ = 0;
  length_ = 0;
  return r;
}

// ---- ReplyReader ------------------------------------------------------------

std::span<const std::uint8_t> ReplyReader::take(std::size_t n) {
  // Comparing with the bytes left, not adding n to the offset, cannot overflow. On failure the
  // offset stays where it was.
  if (n > remaining()) {
    throw MalformedReply(fmt::format("reply truncated: needed {} bytes at offset {}, {} left", n,
                                     pos_, remaining()));
  }
  auto out = bytes_.subspan(pos_, n);
  pos_ += n;
  return out;
}

bool ReplyReader::boolean() {
  std::uint8_t b = u8();
  // u8() has already moved past the byte, hence the minus one in the message.
  if (b > 1) throw MalformedReply(fmt::format("boolean byte {} at offset {}", b, pos_ - 1));
  return b == 1;
}

std::uint8_t ReplyReader::u8() {
  return take(1)[0];
}

std::int32_t ReplyReader::i32() {
  return loadLittleEndian<std::int32_t>(take(4).data());
}

std::uint32_t ReplyReader::u32() {
  return loadLittleEndian<std::uint32_t>(take(4).data());
}

std::uint64_t ReplyReader::u64() {
  return loadLittleEndian<std::uint64_t>(take(8).data());
}

double ReplyReader::f64() {
  // The bits are assembled as an integer first, which makes the result independent of byte order:
  // 0x3FF8000000000000 becomes 1.5.
  return std::bit_cast<double>(loadLittleEndian<std::uint64_t>(take(8).data()));
}

std::int32_t ReplyReader::count(std::size_t minRecordSize) {
  std::size_t at = pos_;
  std::int32_t n = i32();
  if (n < 0) throw MalformedReply(fmt::format("negative count {} at offset {}", n, at));
  // Dividing avoids the overflow that count times record size could cause. A minimum size of 0
  // skips this check. Callers can reserve room for n afterwards without a short reply demanding a
  // huge allocation.
  if (minRecordSize > 0 && static_cast<std::size_t>(n) > remaining() / minRecordSize) {
    throw MalformedReply(
        fmt::format("count {} at offset {} exceeds the {} bytes left", n, at, remaining()));
  }
  return n;
}

std::string ReplyReader::string() {
  std::string text;
  stringInto(text);
  return text;
}

// The view points into the reply's own bytes, so it is valid only as long as they are; string()
// and stringInto() copy it.
std::string_view ReplyReader::text() {
  std::size_t at = pos_;
  std::int32_t n = count(1);
  auto raw = take(static_cast<std::size_t>(n));
  const std::string_view text(reinterpret_cast<const char*>(raw.data()), raw.size());
  if (!isValidUtf8(text))
    throw MalformedReply(fmt::format("string at offset {} is not valid UTF-8", at));
  return text;
}

void ReplyReader::stringInto(std::string& out) {
  // text() runs before the assignment, so `out` keeps its old contents if the string is malformed.
  out.assign(text());
}

std::vector<std::uint8_t> ReplyReader::bytes() {
  std::int32_t n = count(1);
  auto raw = take(static_cast<std::size_t>(n));
  return {raw.begin(), raw.end()};
}

// Takes one byte when the value is absent and two when it is present.
std::optional<std::uint8_t> ReplyReader::optionalU8() {
  if (!boolean()) return std::nullopt;
  return u8();
}

EventKind ReplyReader::kindName() {
  return parseEventKind(text());
}

void ReplyReader::expectEnd() const {
  if (remaining() != 0)
    throw MalformedReply(fmt::format("{} unexpected bytes after offset {}", remaining(), pos_));
}

bool isValidUtf8(std::string_view text) {
  const auto* s = reinterpret_cast<const unsigned char*>(text.data());
  std::size_t n = text.size();
  std::size_t i = 0;
  while (i < n) {
    unsigned char c = s[i];
    if (c < 0x80) {
      ++i;
      continue;
    }
    std::size_t len;
    std::uint32_t cp;
    if (c >= 0xC2 && c <= 0xDF) {
      len = 2;
      cp = c & 0x1F;
    } else if (c >= 0xE0 && c <= 0xEF) {
      len = 3;
      cp = c & 0x0F;
    } else if (c >= 0xF0 && c <= 0xF4) {
      len = 4;
      cp = c & 0x07;
    } else {
      return false;  // continuation byte, overlong lead C0/C1, or F5..FF
    }
    if (n - i < len) return false;
    for (std::size_t k = 1; k < len; ++k) {
      unsigned char cc = s[i + k];
      if ((cc & 0xC0) != 0x80) return false;
      // Each continuation byte adds six bits: E2 86 92 goes from 0x2 to 0x86 to 0x2192.
      cp = (cp << 6) | (cc & 0x3F);
    }
    // Rejects values that a shorter form could hold: E0 80 AF decodes to 0x2F, below 0x800.
    // Two-byte forms need no such test, since a lead of C2 or more already gives at least 0x80.
    if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10FFFF))) return false;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    i += len;
  }
  return true;
}

}  // namespace qvr::ui::wire
