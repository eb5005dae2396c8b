/*
 * Turns typed text into message bytes: each piece becomes a byte or ends the parse, and the
 * finished list is then checked as a frame. Either failure clears the bytes, so no partial message
 * is returned.
 */
#include "app/features/sender/sysex_parser.h"

#include <optional>

namespace qvr::ui {

namespace {

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == ',';
}

int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// A piece as a byte: hex digits only, so no sign, no blank and no overflow
// however long the piece is.
std::optional<std::uint8_t> parseByte(std::string_view piece) {
  // Dropped once only: "0x0x7" leaves "0x7", whose x is refused as a digit.
  if (piece.size() >= 2 && piece[0] == '0' && (piece[1] == 'x' || piece[1] == 'X'))
    piece.remove_prefix(2);
  if (piece.empty()) return std::nullopt;
  unsigned value = 0;
  for (char c : piece) {
    const int digit = hexDigit(c);
    if (digit < 0) return std::nullopt;
    value = value * 16 + static_cast<unsigned>(digit);
    // Tested after each digit, so value stays at most 255 * 16 + 15: "100" fails on reaching 256,
    // "0000007F" ends at 127.
    if (value > 0xff) return std::nullopt;
  }
  return static_cast<std::uint8_t>(value);
}

}  // namespace

SysexParse parseSysex(std::string_view text) {
  SysexParse result;
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && isBlank(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !isBlank(text[i])) ++i;
    // Only trailing blanks were left; going on would report an empty piece as invalid.
    if (i == start) break;
    const std::string_view piece = text.substr(start, i - start);
    const auto byte = parseByte(piece);
    if (!byte) {
      result.error = SysexParse::Error::invalidToken;
      result.token = std::string(piece);
      result.bytes.clear();
      return result;
    }
    result.bytes.push_back(*byte);
  }
  const auto& b = result.bytes;
  // The size test must come first, since front() and back() need a non-empty vector.
  bool frame = b.size() >= 2 && b.front() == 0xF0 && b.back() == 0xF7;
  for (std::size_t k = 1; frame && k + 1 < b.size(); ++k) frame = b[k] < 0x80;
  if (!frame) {
    result.error = SysexParse::Error::badFrame;
    result.bytes.clear();
  }
  return result;
}

}  // namespace qvr::ui
