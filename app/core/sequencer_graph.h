// What the whole sequencer graph says beyond its listing: ports to look at
// twice (two of one name, hidden readers, bridges to other MIDI systems,
// ports that came back under another number) and the graph as plain text for
// the support report. No widgets.
#pragma once

#include <string>
#include <vector>

#include "app/base/async.h"
#include "app/core/midi_dto.h"

namespace qvr::ui {

// A port that went away and came back under another number, matched by its
// name. The timeline of ports coming and going knows these; the graph alone
// does not.
struct RenumberedPort {
  std::string name;
  PortId before;
  PortId now;
  bool operator==(const RenumberedPort&) const = default;
};

struct GraphFlag {
  enum class Kind {
    duplicateName,  // `name` is carried by every port in `ports`
    bridge,         // client `name` bridges to another MIDI system; `ports` are its ports
    hiddenReader,   // ports[0] reads ports[1..] and others cannot subscribe to it or see it
    renumbered,     // port `name` was ports[0] and is ports[1] now
  };
  Kind kind;
  std::string name;
  std::vector<PortId> ports;
  bool operator==(const GraphFlag&) const = default;
};

// A port that other programs cannot subscribe to in either direction, or
// that its client flagged not to be exported: listings of ports that can be
// connected do not show it.
bool isHiddenPort(const GraphPort& port);
// Whether a client name is one of the known bridges between the sequencer
// and another MIDI system (the sound server's, the JACK bridge, network MIDI).
bool isBridgeClient(const std::string& clientName);
// The clients this program opened.
bool isOwnClient(const std::string& clientName);

// Flags in a fixed order: duplicate names, hidden readers, bridges, then the
// renumbered ports given.
std::vector<GraphFlag> graphFlags(const SequencerGraph& graph,
                                  const std::vector<RenumberedPort>& renumbered = {});

// The port's client, or null.
const GraphClient* clientOf(const SequencerGraph& graph, const GraphPort& port);
const GraphPort* findPort(const SequencerGraph& graph, const PortId& id);
// "Client: Port" as the sequencer names them, or the id when the port is gone.
std::string portLabel(const SequencerGraph& graph, const PortId& id);

class MIDIClient;

// "## MIDI graph" and the graph's report text, read through `client`.
Task<std::string> graphReportSection(MIDIClient& client);

// The graph in English for the support report: one line per client, port
// (capabilities as r/w/R/W/d/x letters) and connection, then taps and flags.
std::string graphReportText(const SequencerGraph& graph);

}  // namespace qvr::ui
