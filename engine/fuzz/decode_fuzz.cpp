// libFuzzer target for MIDIEvent::decode: decoding never crashes
// and never reads out of bounds; re-encoding what it decoded never crashes,
// and one more decode of each encoded event gives the event back (up to the
// two documented normalizations: a SysEx without its F7, a pitch bend built
// from data bytes of 80 or more).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "engine/src/event.h"

namespace {

qvr::MIDIEvent normalized(const qvr::MIDIEvent& e) {
  if (const auto* s = std::get_if<qvr::SysEx>(&e)) {
    if (s->data.empty() || s->data.front() != 0xF0 || s->data.back() != 0xF7) {
      qvr::Bytes d{0xF0};
      d.insert(d.end(), s->data.begin(), s->data.end());
      d.push_back(0xF7);
      return qvr::SysEx{d};
    }
  }
  if (const auto* p = std::get_if<qvr::PitchBend>(&e)) {
    return qvr::PitchBend{
        p->channel, static_cast<uint16_t>(((p->value >> 7) & 0x7F) * 128 + (p->value & 0x7F))};
  }
  return e;
}

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Copy into an exactly sized buffer so ASan catches any read past the end.
  const std::vector<uint8_t> input(data, data + size);
  const std::vector<qvr::MIDIEvent> events = qvr::MIDIEvent::decode(input);
  check(events.size() <= size);

  std::vector<qvr::MIDIEvent> appended(1, qvr::SystemRealtime{0xF8});
  check(qvr::MIDIEvent::decode_into(input, appended) == events.size());

  qvr::Bytes all;
  for (const qvr::MIDIEvent& e : events) {
    check(e.kind() <= 8);
    check(e.is_channel() == e.channel().has_value());
    (void)e.class_name();
    const qvr::Bytes bytes = qvr::MIDIEvent::encode(e);
    check(bytes.size() == qvr::MIDIEvent::encoded_size(e));
    check(!bytes.empty() && bytes[0] >= 0x80);
    const std::vector<qvr::MIDIEvent> again = qvr::MIDIEvent::decode(bytes);
    check(again.size() == 1 && again[0] == normalized(e));
    qvr::MIDIEvent::encode_into(e, all);
  }
  // The concatenated re-encoding decodes to the same (normalized) events.
  const std::vector<qvr::MIDIEvent> round = qvr::MIDIEvent::decode(all);
  check(round.size() == events.size());
  for (size_t i = 0; i < round.size(); ++i) check(round[i] == normalized(events[i]));
  return 0;
}
