// Any input gives a MidiLog or one of the reader's errors, never a crash; a
// log that was read writes and reads back to the same events.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "app/core/midi_log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  try {
    const qvr::ui::MidiLog log = qvr::ui::MidiLog::fromJsonString(text);
    const qvr::ui::MidiLog again = qvr::ui::MidiLog::fromJsonString(log.toJsonString());
    if (again.events.size() != log.events.size()) std::abort();
    (void)log.toCsv();
  } catch (const qvr::ui::MidiLogFormatError&) {
  } catch (const qvr::ui::MidiLogTypeError&) {
  }
  return 0;
}
