// The ports that came and went while the program ran: each time the engine
// says ports changed, the new listing is compared with the one before, and
// every port that appeared, went away or came back (under its old or a new
// number) becomes one entry. Kept for the process (the Devices panel shows
// it, the support report carries it), the newest kLimit entries.
#pragma once

#include <sigc++/signal.h>

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "app/core/midi_dto.h"
#include "app/core/sequencer_graph.h"

namespace qvr::ui {

struct PortChange {
  enum class Kind { appeared, gone, returned };
  Kind kind = Kind::appeared;
  std::int64_t unixMicros = 0;
  std::string name;
  std::string id;     // the port's number now (for `gone`: the one it had)
  std::string oldId;  // `returned`: the number it had before it went
  bool input = false;  // listed among the inputs
  bool output = false; // listed among the outputs

  bool operator==(const PortChange&) const = default;
};

class PortTimeline {
 public:
  static constexpr std::size_t kLimit = 1000;

  // The one timeline of the process.
  static PortTimeline& instance();

  // Compares a new listing with the last one. The first listing is what was
  // there at start and makes no entries.
  void observe(const std::vector<PortInfo>& inputs, const std::vector<PortInfo>& outputs,
               std::int64_t unixMicros);
  // Oldest first.
  const std::deque<PortChange>& entries() const { return entries_; }
  // Entries ever made (the list keeps the newest kLimit).
  std::uint64_t total() const { return total_; }
  // Emitted after an observe that made entries.
  sigc::signal<void()>& signalChanged() { return changed_; }

  // The timeline as text, one line per entry, oldest first:
  // "2027-01-05 01:02:03.456Z returned Keys 24:0 (was 20:0) in/out".
  std::string text() const;
  // The ports whose latest return was under another number than the one
  // they went away with, and which have not gone again since; oldest first.
  std::vector<RenumberedPort> renumbered() const;

 private:
  struct Seen {
    std::string name;
    bool input = false;
    bool output = false;
  };
  void add(PortChange change);

  std::optional<std::map<std::string, Seen>> last_;
  // Display name → the number it had when it last went away.
  std::map<std::string, std::string> goneFrom_;
  std::deque<PortChange> entries_;
  std::uint64_t total_ = 0;
  sigc::signal<void()> changed_;
};

}  // namespace qvr::ui
