// A capture from start to end: choosing and connecting the sources, reading
// the engine's events as they come, filtering and writing them, stopping on
// a limit or a signal, and the summary.
#pragma once

#include <atomic>
#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/midi_dto.h"
#include "recorder/capture_options.h"

namespace qvr::capture {

class EngineSession;

// Whether a --port value names a listed port: "client:port" exactly, a
// client number (all its ports), or a name or glob matched against the
// port's display name and its parts (the client's and the port's name).
bool portMatches(std::string_view pattern, const ui::PortInfo& port);
// The program's own ports (its published source), never recorded unasked.
bool isOwnPort(const ui::PortInfo& port);

// Whether an event passes --channel, --type and --filter; `sourceName` is
// the source's display name.
bool eventPasses(const CaptureOptions& options, const ui::RecordedEvent& event,
                 std::string_view sourceName);

// Runs the capture until a limit is reached or `stop` is set. Between
// reads it sleeps until the engine's notice descriptor or `stopFd` (readable
// once `stop` is set, e.g. the read end of a signal handler's pipe; -1 for
// none) wakes it, or until the end of --duration. Messages and the summary go
// to `err`. Returns the exit status (0, 1 or 2).
int runCapture(const CaptureOptions& options, EngineSession& engine, const std::atomic<bool>& stop,
               int stopFd, std::ostream& err);

}  // namespace qvr::capture
