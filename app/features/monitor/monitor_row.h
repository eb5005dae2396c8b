// The Monitor's own record of one event in its list, and the pool of the
// port ids and destination texts the rows point into.
//
// A row keeps what the list draws in the form it is drawn from: the kind as
// `EventKind` (parsed once when the reply arrived), the message bytes as
// bytes, channel/note/velocity as small numbers, the source port id, the
// source's name and the resolved destination as ids into a TextPool. Nothing per row is compared as
// text when the list redraws.
#pragma once

#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "app/core/midi_display.h"
#include "app/core/midi_dto.h"
#include "app/core/midi_params.h"

namespace qvr::ui {

// An interned text: a port id or a destination text. 0 is the empty text.
using TextId = std::uint32_t;

// Interns texts so rows hold a number instead of a copy. Ids stay valid for
// the pool's life; the texts are few (one per port id and destination seen).
class TextPool {
 public:
  TextPool() { texts_.emplace_back(); }

  TextId intern(std::string_view text) {
    if (text.empty()) return 0;
    auto it = ids_.find(std::string(text));
    if (it != ids_.end()) return it->second;
    const auto id = static_cast<TextId>(texts_.size());
    texts_.emplace_back(text);
    ids_.emplace(texts_.back(), id);
    return id;
  }
  // The id of a text already interned, if it is.
  std::optional<TextId> find(std::string_view text) const {
    if (text.empty()) return TextId{0};
    auto it = ids_.find(std::string(text));
    if (it == ids_.end()) return std::nullopt;
    return it->second;
  }
  const std::string& text(TextId id) const { return texts_[id < texts_.size() ? id : 0]; }
  std::size_t size() const { return texts_.size(); }

 private:
  std::deque<std::string> texts_;  // a deque: references stay valid as it grows
  std::unordered_map<std::string, TextId> ids_;
};

// One event of the Monitor's list.
struct MonitorRow {
  // The row's own identity in the list, given when it enters the displayed
  // list (rows further down always have smaller ids). Selection follows it:
  // the rows of an opened file may share a seq, or have 0.
  std::uint64_t id = 0;
  // How many rows above this one carry the same seq (0 when it is the only
  // or the topmost one); it tells the element keys of such rows apart.
  std::uint32_t repeat = 0;
  std::int64_t seq = 0;
  EventKind type = EventKind::unknown;
  std::optional<std::uint8_t> channel;  // 0-15
  std::optional<std::uint8_t> note;
  std::optional<std::uint8_t> velocity;
  double deltaMs = 0.0;
  std::vector<std::uint8_t> bytes;
  TextId source = 0;       // the source port id (or the application's name)
  // The source as shown: the display name its port had when the event
  // arrived, kept when the port goes and another takes its id. 0 while the
  // name is not known (the row shows the id until the next port-name load).
  TextId sourceName = 0;
  TextId destination = 0;  // the destination as shown, resolved on arrival
  // When the engine received the event, in local time to the microsecond;
  // for a row of an opened file the time stored there; none when unknown.
  std::optional<LocalDateTime> arrivedAt;
  // The same instant in nanoseconds since the Unix epoch, when the engine
  // gave it (rows of a file have none).
  std::optional<std::int64_t> timeNs;
  // What the message means as a parameter of its port and channel (with
  // the messages of that port before it); its details show it.
  std::optional<ParamReading> param;
  // The kind's name only when it is not one this version knows (`type` is
  // unknown): a file may carry such names.
  std::string kindName;

  // Label and detail text, made on first use and kept until the display
  // preferences change (textStamp tells which preferences they were made
  // with).
  mutable std::uint32_t textStamp = 0;
  mutable std::string label;
  mutable std::string details;

  std::string_view kind() const {
    return type == EventKind::unknown && !kindName.empty() ? std::string_view(kindName)
                                                           : eventKindName(type);
  }
  std::uint8_t firstByte() const { return bytes.empty() ? 0 : bytes.front(); }
  // What the row's element keys end with: the seq, and for a row that
  // repeats a seq above it, "." and the repeat ("row-7", "row-7.1").
  std::string keySuffix() const {
    std::string out = std::to_string(seq);
    if (repeat > 0) out += "." + std::to_string(repeat);
    return out;
  }
};

}  // namespace qvr::ui
