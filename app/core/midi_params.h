// What a stream of controller messages means: the registered and
// non-registered parameters (CC 101/100 and 99/98 select, 6/38 enter data,
// 96/97 step), the 14-bit controllers (CC n with n + 32), and the bank a
// Program Change selects. The state is kept per source port and channel and
// never mixes them.
//
// Widget-free and allocation-light: the Monitor feeds every received message
// through one ParamTracker, and a recorder can do the same with the same
// texts. Messages that are not Control or Program Changes cost one compare.
#pragma once

#include <array>
#include <climits>
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/core/midi_display.h"

namespace qvr::ui {

enum class ParamKind : std::uint8_t {
  rpn,       // number = MSB * 128 + LSB of CC 101/100
  nrpn,      // number = MSB * 128 + LSB of CC 99/98
  cc14,      // number = the MSB controller (1-31, not 6)
  program,   // number 0: the bank and program of the last Program Change
  timecode,  // number 0, channel 0: the MTC time of the port's quarter or full frames
};

// An MTC time; rate 0-3 is 24, 25, 29.97 (drop frame) and 30 fps.
struct Timecode {
  std::uint8_t hours = 0, minutes = 0, seconds = 0, frames = 0, rate = 0;

  bool operator==(const Timecode&) const = default;
};

// One parameter of one channel of one port. `port` is the caller's own
// number for a source (the Monitor's interned port id).
struct ParamId {
  std::uint32_t port = 0;
  std::uint8_t channel = 0;  // 0-15
  ParamKind kind = ParamKind::rpn;
  std::uint16_t number = 0;

  auto operator<=>(const ParamId&) const = default;
  bool operator==(const ParamId&) const = default;
};

// What one message did to a parameter.
enum class ParamStep : std::uint8_t {
  set,        // a data entry or controller value
  increment,  // CC 96
  decrement,  // CC 97
};

// A parameter's value as far as it is known. For RPN/NRPN and 14-bit
// controllers `value` is MSB * 128 + LSB, with `fine` telling whether the
// LSB came (else the value is the MSB alone, 7 bits). For a program it is
// the program number, with the bank halves that were selected before it.
struct ParamValue {
  std::optional<std::uint16_t> value;  // none: a step of a value never entered
  bool fine = false;
  ParamStep step = ParamStep::set;
  std::optional<std::uint8_t> bankMsb;
  std::optional<std::uint8_t> bankLsb;
  std::optional<Timecode> timecode;

  bool operator==(const ParamValue&) const = default;
};

// The meaning of one message: which parameter, and its value after it.
struct ParamReading {
  ParamId id;
  ParamValue value;

  bool operator==(const ParamReading&) const = default;
};

// The name of a registered parameter ("Pitch bend sensitivity"), or none.
std::optional<std::string_view> rpnName(std::uint16_t number);
// "RPN 0", "RPN 127:1", "NRPN 1:20", "CC 1/33", "Program", "MTC".
std::string paramName(const ParamId& id);
// The value alone: "12 semitones 0 cents", "8 192", "64 (7-bit)",
// "9 000 (14-bit)", "increment", "bank 0:3 program 5" ...
std::string paramValueText(const ParamReading& reading, bool programFromOne = true);
// The whole meaning, as the Monitor's details show it:
// "RPN 0 Pitch bend sensitivity = 12 semitones 0 cents", "NRPN 1:20 = 8 192",
// "CC 1/33 Modulation = 9 000 (14-bit)", "NRPN 1:20 increment",
// "bank 0:3 program 5", "MTC 01:02:03:04 @ 25 fps".
std::string paramText(const ParamReading& reading, bool programFromOne = true);
// Digits in groups of three separated by blanks: "8 192".
std::string groupedNumber(std::int64_t n);

class ParamTracker {
 public:
  static constexpr std::size_t kHistoryLimit = 32;

  ParamTracker() = default;
  // The channels keep pointers into latest_: a move keeps them valid, a copy
  // would not.
  ParamTracker(const ParamTracker&) = delete;
  ParamTracker& operator=(const ParamTracker&) = delete;
  ParamTracker(ParamTracker&&) = default;
  ParamTracker& operator=(ParamTracker&&) = default;

  // What a fed message means.
  struct Result {
    ParamReading reading;
    // The sequence number of an earlier message whose value this one
    // completes (CC 38 after CC 6, the LSB of a 14-bit pair after its MSB):
    // that message's reading is now `reading` too.
    std::optional<std::int64_t> completes;
  };

  // One value in a parameter's history: the message that gave it, and the
  // one that completed it (the same message when nothing completed it).
  struct HistoryEntry {
    std::int64_t seq = 0;
    std::int64_t lastSeq = 0;
    ParamValue value;

    bool covers(std::int64_t s) const { return s == seq || s == lastSeq; }
  };

  // A parameter's last kHistoryLimit values, oldest first: a ring in one
  // block that grows with the parameter's first values, then keeps a value
  // without allocating.
  class History {
   public:
    std::size_t size() const { return items_.size(); }
    bool empty() const { return items_.empty(); }
    const HistoryEntry& operator[](std::size_t i) const {
      return items_[(head_ + i) % items_.size()];
    }
    HistoryEntry& back() { return items_[(head_ + items_.size() - 1) % items_.size()]; }
    const HistoryEntry& back() const {
      return items_[(head_ + items_.size() - 1) % items_.size()];
    }
    bool covers(std::int64_t seq) const {
      for (const HistoryEntry& e : items_)
        if (e.covers(seq)) return true;
      return false;
    }
    // The entries, oldest first.
    std::vector<HistoryEntry> entries() const {
      std::vector<HistoryEntry> out;
      out.reserve(items_.size());
      for (std::size_t i = 0; i < items_.size(); ++i) out.push_back((*this)[i]);
      return out;
    }
    // Adds the newest entry; beyond the limit it takes the oldest one's place.
    void push(const HistoryEntry& e) {
      if (items_.size() < kHistoryLimit) {
        if (items_.empty()) items_.reserve(4);
        items_.push_back(e);
        return;
      }
      items_[head_] = e;
      head_ = (head_ + 1) % kHistoryLimit;
    }

   private:
    std::vector<HistoryEntry> items_;
    std::size_t head_ = 0;  // the oldest entry once the ring is full
  };

  // The latest value of each parameter seen, with its history.
  struct Latest {
    ParamValue value;
    std::int64_t seq = 0;
    History history;
  };

  // Reads one message of `port` (`seq` numbers it for completions and the
  // history). Returns its meaning, or none for a message that means no
  // parameter (a selection, a data entry without a parameter, anything but
  // a Control or Program Change or an MTC quarter or full frame). Eight
  // quarter frames of a port make its time, read at the one that completes
  // them; a full frame sets it at once and starts the quarter frames anew.
  std::optional<Result> feed(std::uint32_t port, std::int64_t seq, MidiBytes bytes);
  // Whether feed() reads `bytes` at all (Control and Program Changes, MTC
  // quarter and full frames): a caller skips every other message for one
  // compare.
  static bool reads(MidiBytes bytes) {
    if (bytes.empty()) return false;
    const std::int64_t status = bytes[0] & 0xFF;
    const std::int64_t hi = status & 0xF0;
    return hi == 0xB0 || hi == 0xC0 || status == 0xF1 ||
           (status == 0xF0 && bytes.size() == 10 && bytes[1] == 0x7F && bytes[3] == 0x01 &&
            bytes[4] == 0x01);
  }

  // Every parameter seen, ordered by port, channel, kind and number, each
  // with its latest value (find()). Kept until reset(). The order is made
  // when asked for after the set of parameters changed.
  const std::vector<ParamId>& ids() const;
  std::size_t size() const { return latest_.size(); }
  const Latest* find(const ParamId& id) const;
  // Forgets the values and the selections of every port.
  void reset();
  // Forgets the latched values only (the live view's reset): what each
  // channel has selected stays, as the device keeps it too.
  void resetValues() {
    latest_.clear();
    ++revision_;
    ++keyRevision_;
    ++cleared_;
  }
  // Counts the changes of the latest values: equal numbers, equal values.
  std::uint64_t revision() const { return revision_; }
  // Counts the changes of the set of parameters (one seen the first time, a
  // reset): equal numbers, the same ids().
  std::uint64_t keyRevision() const { return keyRevision_; }

 private:
  static constexpr std::int16_t kNone = -1;
  static constexpr std::int64_t kNoSeq = INT64_MIN;
  struct ChannelState {
    enum class Active : std::uint8_t { none, rpn, nrpn };
    Active active = Active::none;
    std::int16_t rpnMsb = kNone, rpnLsb = kNone, nrpnMsb = kNone, nrpnLsb = kNone;
    std::int16_t bankMsb = kNone, bankLsb = kNone;
    // The current MSB/LSB of the controllers 0-31 and 32-63.
    std::array<std::int16_t, 32> msb{};
    std::array<std::int16_t, 32> lsb{};
    // Each 14-bit controller whose two halves were both seen.
    std::uint32_t paired = 0;
    // The message that entered the active parameter's MSB (for CC 38), and
    // the last MSB of each paired controller (for its LSB).
    std::optional<std::int64_t> dataMsbSeq;
    std::array<std::int64_t, 32> msbSeq{};
    // The entries of the active parameter and of each paired controller in
    // latest_, found once (a value then costs no look-up); valid while
    // `cleared` is the tracker's count of clears.
    Latest* activeEntry = nullptr;
    std::array<Latest*, 32> pairEntry{};
    std::uint64_t cleared = 0;
    ChannelState() {
      msb.fill(kNone);
      lsb.fill(kNone);
      msbSeq.fill(kNoSeq);
    }
  };

  std::optional<Result> control(std::uint32_t port, std::uint8_t channel, std::uint8_t cc,
                                std::uint8_t v, std::int64_t seq);
  // The entry of a parameter, made when it is seen the first time.
  Latest& slot(const ParamId& id);
  // Records a value in the parameter's entry; `replaceLast` turns the latest
  // history entry into this one (a completion, not a new value).
  void store(Latest& l, const ParamValue& value, std::int64_t seq, bool replaceLast);
  void store(const ParamReading& r, std::int64_t seq, bool replaceLast) {
    store(slot(r.id), r.value, seq, replaceLast);
  }
  ChannelState& channelState(std::uint32_t port, std::uint8_t channel);

  // The nibbles of a port's quarter frames since its last whole time.
  struct QuarterFrames {
    std::array<std::uint8_t, 8> nibble{};
    std::uint8_t seen = 0;  // one bit per piece
  };
  std::optional<Result> quarterFrame(std::uint32_t port, std::uint8_t data, std::int64_t seq);
  std::optional<Result> fullFrame(std::uint32_t port, MidiBytes bytes, std::int64_t seq);

  struct IdHash {
    std::size_t operator()(const ParamId& id) const {
      return std::hash<std::uint64_t>()(static_cast<std::uint64_t>(id.port) << 32 |
                                        static_cast<std::uint64_t>(id.channel) << 24 |
                                        static_cast<std::uint64_t>(id.kind) << 16 | id.number);
    }
  };

  std::unordered_map<std::uint64_t, ChannelState> channels_;
  std::unordered_map<std::uint32_t, QuarterFrames> quarterFrames_;
  // Node-based: an entry stays where it is until a clear.
  std::unordered_map<ParamId, Latest, IdHash> latest_;
  mutable std::vector<ParamId> ids_;
  mutable std::optional<std::uint64_t> idsAt_;  // keyRevision_ of ids_
  std::uint64_t revision_ = 0;
  std::uint64_t keyRevision_ = 0;
  std::uint64_t cleared_ = 0;  // clears of latest_: what ChannelState found is gone
};

}  // namespace qvr::ui
