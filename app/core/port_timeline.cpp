/*
 * Turns successive port listings into a bounded history of changes and derives a text report and a
 * list of renumbered ports from it. The caller feeds observe(), which compares against the
 * previous listing, writes entries through add() and signals once at the end. text() and
 * renumbered() are rebuilt from the kept entries at each call, so a change trimmed from the front
 * drops out of both.
 */
#include "app/core/port_timeline.h"

#include <fmt/format.h>

#include "app/core/midi_display.h"

namespace qvr::ui {

namespace {

std::string_view kindName(PortChange::Kind kind) {
  switch (kind) {
    case PortChange::Kind::appeared:
      return "appeared";
    case PortChange::Kind::gone:
      return "gone";
    case PortChange::Kind::returned:
      return "returned";
  }
  return "";
}

std::string_view sides(const PortChange& c) {
  if (c.input && c.output) return "in/out";
  return c.input ? "in" : "out";
}

}  // namespace

PortTimeline& PortTimeline::instance() {
  static PortTimeline timeline;
  return timeline;
}

void PortTimeline::observe(const std::vector<PortInfo>& inputs,
                           const std::vector<PortInfo>& outputs, std::int64_t unixMicros) {
  std::map<std::string, Seen> now;
  for (const PortInfo& p : inputs) {
    // Inputs and outputs share one map keyed by number, so a port listed on both sides becomes one
    // Seen with both flags set.
    Seen& s = now[p.id.value];
    s.name = p.name;
    s.input = true;
  }
  for (const PortInfo& p : outputs) {
    Seen& s = now[p.id.value];
    if (s.name.empty()) s.name = p.name;
    s.output = true;
  }
  if (!last_) {
    last_ = std::move(now);
    return;
  }
  // Counts with total_, since the size of entries_ stops growing once the limit is reached.
  const std::uint64_t before = total_;
  // A number that now carries another name counts as gone and appeared:
  // another device took it.
  for (const auto& [id, seen] : *last_) {
    const auto it = now.find(id);
    if (it != now.end() && it->second.name == seen.name) continue;
    goneFrom_[seen.name] = id;
    add({PortChange::Kind::gone, unixMicros, seen.name, id, "", seen.input, seen.output});
  }
  // Runs after the gone loop, which fills goneFrom_: Keys moving from 20:0 to 24:0 within one
  // listing gives "gone 20:0", then "returned 24:0 (was 20:0)".
  for (const auto& [id, seen] : now) {
    const auto it = last_->find(id);
    if (it != last_->end() && it->second.name == seen.name) continue;
    const auto back = goneFrom_.find(seen.name);
    if (back != goneFrom_.end()) {
      add({PortChange::Kind::returned, unixMicros, seen.name, id, back->second, seen.input,
           seen.output});
      goneFrom_.erase(back);
    } else {
      add({PortChange::Kind::appeared, unixMicros, seen.name, id, "", seen.input, seen.output});
    }
  }
  last_ = std::move(now);
  if (total_ != before) changed_.emit();
}

std::vector<RenumberedPort> PortTimeline::renumbered() const {
  std::vector<RenumberedPort> out;
  for (const PortChange& c : entries_) {
    // Any later entry for a name cancels its earlier result, so a port that left again or came
    // back under its old number is not reported.
    std::erase_if(out, [&](const RenumberedPort& r) { return r.name == c.name; });
    if (c.kind == PortChange::Kind::returned && c.oldId != c.id)
      out.push_back({c.name, PortId{c.oldId}, PortId{c.id}});
  }
  return out;
}

void PortTimeline::add(PortChange change) {
  entries_.push_back(std::move(change));
  ++total_;
  while (entries_.size() > kLimit) entries_.pop_front();
}

std::string PortTimeline::text() const {
  std::string out;
  auto it = std::back_inserter(out);
  for (const PortChange& c : entries_) {
    std::string when = isoDateTime(LocalDateTime::utcFromUnixMicros(c.unixMicros));
    // Milliseconds are enough here, as in the log.
    if (const auto dot = when.find('.'); dot != std::string::npos && when.size() > dot + 4)
      when.resize(dot + 4);
    if (const auto t = when.find('T'); t != std::string::npos) when[t] = ' ';
    fmt::format_to(it, "{}Z {} {} {}", when, kindName(c.kind), c.name, c.id);
    if (c.kind == PortChange::Kind::returned) fmt::format_to(it, " (was {})", c.oldId);
    fmt::format_to(it, " {}\n", sides(c));
  }
  return out;
}

}  // namespace qvr::ui
