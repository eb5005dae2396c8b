/*
 * Derives flags and a plain-text report from one SequencerGraph value, without changing it. The
 * lookups walk the graph's lists from the front and return pointers into them, valid only while
 * the graph lives unchanged. graphFlags() builds on the hidden, bridge and own-client tests, and
 * graphReportText() prints its result after the clients, connections and taps. Only
 * graphReportSection() talks to the engine: it reads a graph and passes it to the report.
 */
#include "app/core/sequencer_graph.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <map>
#include <string_view>

#include "app/base/product.h"
#include "app/core/midi_client.h"

namespace qvr::ui {

namespace {

bool startsWith(std::string_view text, std::string_view prefix) {
  // substr() shortens the count to what is there, so a text shorter than the prefix simply
  // compares unequal.
  return text.substr(0, prefix.size()) == prefix;
}

std::string lower(std::string_view text) {
  std::string out(text);
  // The cast to unsigned char is needed because std::tolower is undefined for negative values,
  // which bytes of non-ASCII names can be.
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Always six characters, with a dash for each missing bit, so the columns line up: read and
// subsRead alone give "r-R---".
std::string capLetters(unsigned caps) {
  std::string out;
  out += (caps & portCap::read) ? 'r' : '-';
  out += (caps & portCap::write) ? 'w' : '-';
  out += (caps & portCap::subsRead) ? 'R' : '-';
  out += (caps & portCap::subsWrite) ? 'W' : '-';
  out += (caps & portCap::duplex) ? 'd' : '-';
  out += (caps & portCap::noExport) ? 'x' : '-';
  return out;
}

}  // namespace

bool isHiddenPort(const GraphPort& port) {
  if (port.capabilities & portCap::noExport) return true;
  // Either subscription bit is enough to be visible. Plain read or write does not count: a port
  // with `read` but neither subsRead nor subsWrite is hidden.
  return (port.capabilities & (portCap::subsRead | portCap::subsWrite)) == 0;
}

// Compares lower-cased prefixes, so "PipeWire-System" matches "pipewire". New entries in the list
// must be lower case or they can never match.
bool isBridgeClient(const std::string& clientName) {
  const std::string name = lower(clientName);
  static constexpr std::array<std::string_view, 5> kPrefixes = {"pipewire", "midi-bridge", "a2j",
                                                                "qmidinet", "jack"};
  for (std::string_view p : kPrefixes) {
    if (startsWith(name, p)) return true;
  }
  return false;
}

bool isOwnClient(const std::string& clientName) {
  return clientName == kProductName;
}

const GraphClient* clientOf(const SequencerGraph& graph, const GraphPort& port) {
  for (const GraphClient& c : graph.clients) {
    if (c.client == port.client) return &c;
  }
  return nullptr;
}

const GraphPort* findPort(const SequencerGraph& graph, const PortId& id) {
  for (const GraphPort& p : graph.ports) {
    if (p.id == id) return &p;
  }
  return nullptr;
}

std::string portLabel(const SequencerGraph& graph, const PortId& id) {
  const GraphPort* port = findPort(graph, id);
  if (!port) return id.value;
  const GraphClient* client = clientOf(graph, *port);
  // A port whose client is not in the graph is labelled with its own name alone.
  return client ? client->name + ": " + port->name : port->name;
}

std::vector<GraphFlag> graphFlags(const SequencerGraph& graph,
                                  const std::vector<RenumberedPort>& renumbered) {
  std::vector<GraphFlag> out;
  // Two ports of one name: a saved connection or a route matched by name may
  // pick either. The names compared are the full "client: port" labels.
  std::map<std::string, std::vector<PortId>> byName;
  // Labels in order of first appearance. The map alone would give the flags in alphabetical order
  // instead of the graph's.
  std::vector<std::string> order;
  for (const GraphPort& p : graph.ports) {
    const std::string label = portLabel(graph, p.id);
    auto& ids = byName[label];
    // operator[] has just created an empty list if the label is new, so each label enters `order`
    // once.
    if (ids.empty()) order.push_back(label);
    ids.push_back(p.id);
  }
  for (const std::string& name : order) {
    if (byName[name].size() > 1)
      out.push_back({GraphFlag::Kind::duplicateName, name, byName[name]});
  }
  // Hidden readers: a port nobody can see in a connectable listing that
  // reads others' ports.
  // This program's own readers (its capture and announcement ports) are
  // hidden too, and known.
  for (const GraphPort& p : graph.ports) {
    if (!isHiddenPort(p)) continue;
    // A port whose client is not listed cannot be told to be this program's own, and is examined
    // like the others.
    if (const GraphClient* c = clientOf(graph, p); c && isOwnClient(c->name)) continue;
    // The hidden port goes first and the senders it reads follow. A size of 1 therefore means it
    // reads nothing, and no flag is made.
    std::vector<PortId> ports{p.id};
    for (const GraphConnection& c : graph.connections) {
      if (c.dest == p.id) ports.push_back(c.sender);
    }
    if (ports.size() > 1) out.push_back({GraphFlag::Kind::hiddenReader, portLabel(graph, p.id), ports});
  }
  // A bridge is flagged even when it has no ports; its port list is then empty.
  for (const GraphClient& c : graph.clients) {
    if (!isBridgeClient(c.name)) continue;
    std::vector<PortId> ports;
    for (const GraphPort& p : graph.ports) {
      if (p.client == c.client) ports.push_back(p.id);
    }
    out.push_back({GraphFlag::Kind::bridge, c.name, ports});
  }
  for (const RenumberedPort& r : renumbered)
    out.push_back({GraphFlag::Kind::renumbered, r.name, {r.before, r.now}});
  return out;
}

std::string graphReportText(const SequencerGraph& graph) {
  std::string out;
  // The iterator only refers to the string, so format_to() and += can be mixed freely and both
  // append at the end.
  auto it = std::back_inserter(out);
  for (const GraphClient& c : graph.clients) {
    fmt::format_to(it, "client {}: '{}' [{}", c.client, c.name, c.kernel ? "kernel" : "user");
    // 0 is printed as a card number; only a negative value leaves the card out. The pid below is
    // left out at 0 too.
    if (c.card >= 0) fmt::format_to(it, ", card {}", c.card);
    if (c.pid > 0) fmt::format_to(it, ", pid {}", c.pid);
    out += "]\n";
    for (const GraphPort& p : graph.ports) {
      if (p.client != c.client) continue;
      fmt::format_to(it, "  {} '{}' caps {} type 0x{:x}{}\n", p.id.value, p.name,
                     capLetters(p.capabilities), p.type, isHiddenPort(p) ? " (hidden)" : "");
    }
  }
  for (const GraphConnection& c : graph.connections) {
    fmt::format_to(it, "connection {} -> {}", c.sender.value, c.dest.value);
    if (c.exclusive) out += " exclusive";
    if (c.timeUpdate) fmt::format_to(it, " timestamps {} queue {}", c.timeReal ? "real" : "tick", c.queue);
    out += '\n';
  }
  for (const TapInfo& t : graph.taps) {
    if (t.target.value.empty())
      fmt::format_to(it, "tap {}\n", t.source.value);
    else
      fmt::format_to(it, "tap {} -> {}\n", t.source.value, t.target.value);
  }
  // No renumbered ports are passed, so the report has no flags of that kind.
  for (const GraphFlag& f : graphFlags(graph)) {
    // Indexed by the value of GraphFlag::Kind, so the texts must stay in the order of the enum and
    // a new kind needs its text here.
    static constexpr std::array<std::string_view, 4> kKinds = {"duplicate name", "bridge",
                                                               "hidden reader", "renumbered"};
    std::string ports;
    for (const PortId& p : f.ports) ports += (ports.empty() ? "" : ", ") + p.value;
    fmt::format_to(it, "flag {}: '{}' {}\n", kKinds[static_cast<std::size_t>(f.kind)], f.name, ports);
  }
  if (graph.clients.empty()) out += "(no sequencer clients listed)\n";
  return out;
}

Task<std::string> graphReportSection(MIDIClient& client) {
  Task<SequencerGraph> reading = client.sequencerGraph();
  const SequencerGraph graph = co_await std::move(reading);
  co_return "## MIDI graph\n" + graphReportText(graph);
}

}  // namespace qvr::ui
