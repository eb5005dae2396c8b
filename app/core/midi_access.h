// Why no MIDI ports are visible: no ALSA sequencer device, or no permission
// to open it.
#pragma once

#include <string>

namespace qvr::ui {

enum class LinuxMidiAccess { ok, denied, missing };

// Probes the sequencer device: `missing` when nothing exists at `path`,
// `ok` when it opens for reading (it is closed again at once), `denied` when
// the open call itself fails. Other failures (the existence check failing
// for a reason other than absence) are thrown as std::system_error.
LinuxMidiAccess checkLinuxMidiAccess(const std::string& path = "/dev/snd/seq");

}  // namespace qvr::ui
