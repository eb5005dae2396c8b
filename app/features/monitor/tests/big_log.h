// A large capture log written straight to a file, one compact event per line,
// without building the document in memory: mixed kinds on all channels from
// three ports, newest first, an arrival time on every 50th event. 500 000
// events make about 62 MB.
#pragma once

#include <fmt/format.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string>

namespace qvr::ui::testing {

// Replaces an existing file at the path, whose folder must exist, and returns the finished file's
// size in bytes. Throws if the file cannot be opened or closed.
inline std::uintmax_t writeBigLog(const std::filesystem::path& path, int events) {
  std::FILE* out = std::fopen(path.c_str(), "w");
  if (!out) throw std::runtime_error("cannot write " + path.string());
  std::string text =
      "{\"format\": \"midivelmora-log\", \"version\": 1, \"app\": \"MIDI Velmora\", "
      "\"appVersion\": \"2.0.1\", \"savedAt\": \"2025-03-14T09:05:12.345\", \"events\": [\n";
  const char* sources[] = {"Keyboard", "Drum Pad", "24:0"};
  // Runs from events - 1 down to 0, so three events get the numbers 3, 2, 1; zero events leave an
  // empty array.
  for (int i = events; i-- > 0;) {
    const int ch = i % 16;
    const int seq = i + 1;
    std::string time;
    // The string carries its own trailing comma, so leaving it empty keeps the line valid JSON.
    // Event 3050 gets 09:01:01.050.
    if (i % 50 == 0)
      time = fmt::format("\"time\":\"2025-03-14T09:{:02}:{:02}.{:03}\",", (i / 3000) % 60,
                         (i / 50) % 60, i % 1000);
    const char* source = sources[i % 3];
    // Kinds repeat every four events, so the even ones, note_on and system_realtime, have an empty
    // destination.
    const char* dest = i % 2 ? "Synth" : "";
    switch (i % 4) {
      case 0:
        // Velocity stays within 1 to 126, because a MIDI note-on with velocity 0 means note-off.
        // Event 4 gives the raw bytes 148, 40, 5.
        text += fmt::format(
            "{{\"seq\":{},{}\"kind\":\"note_on\",\"channel\":{},\"note\":{},\"velocity\":{},"
            "\"deltaMs\":1.5,\"raw\":[{},{},{}],\"source\":\"{}\",\"destination\":\"{}\"}}",
            seq, time, ch, 36 + i % 60, 1 + i % 126, 0x90 | ch, 36 + i % 60, 1 + i % 126, source,
            dest);
        break;
      case 1:
        text += fmt::format(
            "{{\"seq\":{},{}\"kind\":\"control_change\",\"channel\":{},\"deltaMs\":0.5,"
            "\"raw\":[{},{},{}],\"source\":\"{}\",\"destination\":\"{}\"}}",
            seq, time, ch, 0xB0 | ch, i % 128, (i * 7) % 128, source, dest);
        break;
      case 2:
        text += fmt::format(
            "{{\"seq\":{},{}\"kind\":\"system_realtime\",\"deltaMs\":20.833,\"raw\":[248],"
            "\"source\":\"{}\",\"destination\":\"{}\"}}",
            seq, time, source, dest);
        break;
      default:
        text += fmt::format(
            "{{\"seq\":{},{}\"kind\":\"sysex\",\"deltaMs\":2.0,\"raw\":[240,65,16,66,{},247],"
            "\"source\":\"{}\",\"destination\":\"{}\"}}",
            seq, time, i % 128, source, dest);
        break;
    }
    // JSON allows no comma after the last element, which is event 0 here.
    text += i > 0 ? ",\n" : "\n";
    // Writing out beyond 1 MiB keeps memory use independent of the event count.
    if (text.size() > (1u << 20)) {
      std::fwrite(text.data(), 1, text.size(), out);
      text.clear();
    }
  }
  text += "]}\n";
  std::fwrite(text.data(), 1, text.size(), out);
  // Closing flushes what stdio still buffers, so it must come before the size is read.
  if (std::fclose(out) != 0) throw std::runtime_error("cannot write " + path.string());
  return std::filesystem::file_size(path);
}

}  // namespace qvr::ui::testing
