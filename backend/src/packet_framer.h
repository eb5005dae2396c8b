// PacketFramer: whole MIDI messages out of the bytes of SysEx-type sequencer
// events.
//
// A sender may deliver one SysEx message in several such events (the first
// begins with F0, the last ends with F7), and a player of Standard MIDI Files
// sends each of the file's F7 events as one whose bytes are any MIDI bytes at
// all: song position, tune request, time code, real-time bytes, parts of a
// SysEx message. The framer reads them byte by byte and hands on each message
// as soon as its last byte has arrived, with the time of the event that
// brought that byte. A SysEx message ends with its F7; a real-time byte
// (F8-FF) is a message of its own at once, also in the middle of a SysEx
// message; system common and channel messages end with their last data byte.
// A message that another status byte (or another sequencer event) cuts off
// is handed on as it is, with the time of its last byte, rather than lost.
// Data bytes with no status byte before them belong to no message and are
// skipped, as the codec would skip them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "engine/src/event.h"

namespace qvr {

class PacketFramer {
 public:
  // Appends every message the bytes complete to `out`.
  void feed(const uint8_t* p, size_t n, Nanos time, std::vector<RawMessage>& out) {
    for (size_t i = 0; i < n; ++i) byte(p[i], time, out);
  }

  // Hands on an unfinished message as it is: another kind of event came
  // between its bytes.
  void cut(std::vector<RawMessage>& out) {
    if (open_.empty()) return;
    RawMessage msg;
    msg.bytes.swap(open_);
    msg.time_ns = open_time_;
    need_ = 0;
    sysex_ = false;
    out.push_back(std::move(msg));
  }

  // Whether a message is waiting for more bytes.
  bool pending() const { return !open_.empty(); }

 private:
  // Data bytes a status byte takes; -1 for F0 (up to its F7).
  static int data_bytes(uint8_t status) {
    switch (status & 0xF0) {
      case 0xC0:
      case 0xD0:
        return 1;
      case 0xF0:
        break;
      default:
        return 2;
    }
    switch (status) {
      case 0xF0:
        return -1;
      case 0xF1:
      case 0xF3:
        return 1;
      case 0xF2:
        return 2;
      default:
        return 0;  // F4-F7
    }
  }

  void byte(uint8_t b, Nanos time, std::vector<RawMessage>& out) {
    if (b >= 0xF8) {
      out.push_back(RawMessage{Bytes{b}, time});
      return;
    }
    if (b < 0x80) {
      if (open_.empty()) return;  // no status byte before it
      open_.push_back(b);
      open_time_ = time;
      if (!sysex_ && --need_ == 0) cut(out);
      return;
    }
    if (sysex_ && b == 0xF7) {
      open_.push_back(b);
      open_time_ = time;
      cut(out);
      return;
    }
    cut(out);  // a status byte ends what was open
    const int need = data_bytes(b);
    if (need == 0) {
      out.push_back(RawMessage{Bytes{b}, time});
      return;
    }
    open_.push_back(b);
    open_time_ = time;
    sysex_ = need < 0;
    need_ = need < 0 ? 0 : need;
  }

  Bytes open_;
  Nanos open_time_ = 0;
  bool sysex_ = false;
  int need_ = 0;
};

}  // namespace qvr
