// UTF-8 checks shared by the log and the call protocol.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qvr::utf8 {

// Length of the well-formed UTF-8 sequence at in[i] (1..4), or 0 if the bytes
// there are not one (bad lead byte, missing or bad continuation, overlong form,
// surrogate, above U+10FFFF).
inline size_t sequence_length(std::string_view in, size_t i) {
  const auto b = static_cast<unsigned char>(in[i]);
  if (b < 0x80) return 1;
  size_t len = 0;
  uint32_t min = 0;
  if ((b & 0xE0) == 0xC0) {
    len = 2, min = 0x80;
  } else if ((b & 0xF0) == 0xE0) {
    len = 3, min = 0x800;
  } else if ((b & 0xF8) == 0xF0) {
    len = 4, min = 0x10000;
  } else {
    return 0;
  }
  if (i + len > in.size()) return 0;
  uint32_t cp = b & (0x7Fu >> len);
  for (size_t k = 1; k < len; ++k) {
    const auto c = static_cast<unsigned char>(in[i + k]);
    if ((c & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (c & 0x3Fu);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

inline bool valid(std::string_view in) {
  for (size_t i = 0; i < in.size();) {
    const size_t n = sequence_length(in, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

// `in` with every invalid sequence replaced by U+FFFD (one per bad byte).
inline std::string lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size();) {
    const size_t n = sequence_length(in, i);
    if (n == 0) {
      out.append("\xEF\xBF\xBD");
      ++i;
    } else {
      out.append(in.substr(i, n));
      i += n;
    }
  }
  return out;
}

}  // namespace qvr::utf8
