// The SysEx field of the Sender: hex bytes typed by hand, checked before
// anything is sent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace qvr::ui {

struct SysexParse {
  enum class Error {
    none,
    invalidToken,  // `token` is not a hex byte
    badFrame,      // not F0 … F7 with data bytes (00–7F) in between
  };
  Error error = Error::none;
  std::string token;                // the failing piece as typed
  std::vector<std::uint8_t> bytes;  // the message when there is no error

  bool ok() const { return error == Error::none; }
};

// Commas count as blanks; pieces are separated by runs of white space. Each
// piece may start with one "0x" (any case); the rest must be one or more hex
// digits (either case, leading zeros allowed) worth 0–255. The first piece
// that is not fails with invalidToken. The bytes must then start with F0,
// end with F7 and carry only data bytes in between, else badFrame.
SysexParse parseSysex(std::string_view text);

}  // namespace qvr::ui
