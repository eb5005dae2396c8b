// The codec, table-driven: every edge case of the decoder and encoder, the
// encoding table, class names, and a decode -> encode -> decode round trip on
// random byte streams.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "engine/src/event.h"

namespace qvr {
namespace {

using Events = std::vector<MIDIEvent>;

// Comparing bytes as text makes a failed expectation print something like "90 3c 64". The high
// half of each byte comes first, and an empty input gives an empty string.
std::string hex(const Bytes& b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t x : b) {
    if (!s.empty()) s += ' ';
    s += d[x >> 4];
    s += d[x & 15];
  }
  return s;
}

// Relies on encode_into appending to out, so the events' bytes follow one another in order.
Bytes encode_all(const Events& events) {
  Bytes out;
  for (const MIDIEvent& e : events) MIDIEvent::encode_into(e, out);
  return out;
}

// One row of the decoder table. In reencoded, an empty pair of braces means absent and skips the
// encoding check, while Bytes{} is a present value that demands an empty encoding, as in the
// "empty" row.
struct DecodeCase {
  const char* name;
  Bytes input;
  Events expected;
  // Concatenated encoding of the decoded events, when the expected bytes are given.
  std::optional<Bytes> reencoded;
};

class DecodeTable : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTable, DecodesToTheExpectedEvent) {
  const DecodeCase& c = GetParam();
  const Events got = MIDIEvent::decode(c.input);
  EXPECT_EQ(got, c.expected) << "input " << hex(c.input);
  if (c.reencoded) {
    EXPECT_EQ(hex(encode_all(got)), hex(*c.reencoded));
  }
  // decode_into appends and reports the count.
  Events appended{SystemRealtime{0xFE}};
  // The vector already holds one FE event, so a decode_into that cleared or overwrote its output
  // would fail here. The returned count must cover only the new events, hence the size check with
  // one added.
  EXPECT_EQ(MIDIEvent::decode_into(c.input, appended), c.expected.size());
  // An assertion that stops the test, because the iterator range on the next line needs at least
  // one element.
  ASSERT_EQ(appended.size(), c.expected.size() + 1);
  EXPECT_EQ(Events(appended.begin() + 1, appended.end()), c.expected);
}

// Note fields are channel, note, velocity, on and the flag for a Note On that arrived with
// velocity 0. Pitch bend sends its low 7 bits first, so 00 40 is 64 * 128 = 8192 and 7F 7F is
// 16383. In the running-status rows, 90 3C 64 3E 50 reuses status 90 for the pair 3E 50, and
// encoding writes that status out again. Rows named for a cut-off or a stop expect the unfinished
// message to yield no event, while events decoded before it are kept.
const DecodeCase kDecodeCases[] = {
    {"empty", {}, {}, Bytes{}},
    {"note_on", {0x90, 0x3C, 0x64}, {Note{0, 60, 100, true}}, Bytes{0x90, 0x3C, 0x64}},
    {"note_on_velocity_0_is_off_and_keeps_its_bytes",
     {0x90, 0x3C, 0x00},
     {Note{0, 60, 0, false, true}},
     Bytes{0x90, 0x3C, 0x00}},
    {"note_off", {0x85, 0x3C, 0x40}, {Note{5, 60, 64, false}}, Bytes{0x85, 0x3C, 0x40}},
    {"running_status_two_notes",
     {0x90, 0x3C, 0x64, 0x3E, 0x50},
     {Note{0, 60, 100, true}, Note{0, 62, 80, true}},
     Bytes{0x90, 0x3C, 0x64, 0x90, 0x3E, 0x50}},
    {"running_status_lone_byte_dropped", {0x90, 0x3C, 0x64, 0x3E}, {Note{0, 60, 100, true}}, {}},
    {"note_cut_off", {0x90, 0x3C}, {}, {}},
    {"status_alone", {0x90}, {}, {}},
    {"control_change", {0xB0, 0x07, 0x64}, {ControlChange{0, 7, 100}}, Bytes{0xB0, 0x07, 0x64}},
    {"pitch_bend_centre", {0xE0, 0x00, 0x40}, {PitchBend{0, 8192}}, Bytes{0xE0, 0x00, 0x40}},
    {"pitch_bend_max", {0xE1, 0x7F, 0x7F}, {PitchBend{1, 16383}}, Bytes{0xE1, 0x7F, 0x7F}},
    {"program_change", {0xC5, 0x0A}, {ProgramChange{5, 10}}, Bytes{0xC5, 0x0A}},
    {"program_change_running",
     {0xC5, 0x0A, 0x0B},
     {ProgramChange{5, 10}, ProgramChange{5, 11}},
     Bytes{0xC5, 0x0A, 0xC5, 0x0B}},
    {"channel_pressure", {0xD3, 0x40}, {ChannelPressure{3, 64}}, Bytes{0xD3, 0x40}},
    {"channel_pressure_running",
     {0xD3, 0x40, 0x41},
     {ChannelPressure{3, 64}, ChannelPressure{3, 65}},
     {}},
    {"program_change_alone_stops", {0xC5}, {}, {}},
    {"channel_pressure_alone_stops", {0xF8, 0xD0}, {SystemRealtime{0xF8}}, {}},
    {"poly_aftertouch",
     {0xA0, 0x3C, 0x40},
     {PolyAftertouch{0, {0x3C, 0x40}}},
     Bytes{0xA0, 0x3C, 0x40}},
    {"poly_aftertouch_keeps_all_data",
     {0xA2, 0x3C, 0x40, 0x41, 0xF8},
     {PolyAftertouch{2, {0x3C, 0x40, 0x41}}, SystemRealtime{0xF8}},
     {}},
    {"poly_aftertouch_sequence",
     {0xA0, 0x3C, 0x40, 0xC0, 0x01, 0xA0, 0x01, 0x90},
     {PolyAftertouch{0, {0x3C, 0x40}}, ProgramChange{0, 1}, PolyAftertouch{0, {0x01}}},
     {}},
    {"poly_aftertouch_without_data_stops", {0xA0, 0xF8, 0x90, 0x3C, 0x64}, {}, {}},
    {"poly_aftertouch_alone_stops", {0xB0, 0x01, 0x02, 0xA0}, {ControlChange{0, 1, 2}}, {}},
    {"sysex_then_note",
     {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7, 0x90, 0x3C, 0x64},
     {SysEx{{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}, Note{0, 60, 100, true}},
     Bytes{0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7, 0x90, 0x3C, 0x64}},
    {"sysex_without_f7",
     {0xF0, 0x01, 0x02},
     {SysEx{{0xF0, 0x01, 0x02}}},
     Bytes{0xF0, 0xF0, 0x01, 0x02, 0xF7}},
    {"sysex_f0_last_byte", {0xF8, 0xF0}, {SystemRealtime{0xF8}}, {}},
    {"sysex_copies_any_byte",
     {0xF0, 0x90, 0xF8, 0xF0, 0xF7},
     {SysEx{{0xF0, 0x90, 0xF8, 0xF0, 0xF7}}},
     Bytes{0xF0, 0x90, 0xF8, 0xF0, 0xF7}},
    {"sysex_ends_running_status",
     {0x90, 0x3C, 0x64, 0xF0, 0xF7, 0x3E, 0x50},
     {Note{0, 60, 100, true}, SysEx{{0xF0, 0xF7}}},
     {}},
    {"song_position",
     {0xF2, 0x00, 0x10},
     {SystemCommon{0xF2, {0x00, 0x10}}},
     Bytes{0xF2, 0x00, 0x10}},
    {"song_position_cut_off_stops", {0xF2, 0x00}, {}, {}},
    {"mtc_quarter_frame", {0xF1, 0x35}, {SystemCommon{0xF1, {0x35}}}, Bytes{0xF1, 0x35}},
    {"song_select_takes_byte_as_is", {0xF3, 0xF8}, {SystemCommon{0xF3, {0xF8}}}, Bytes{0xF3, 0xF8}},
    {"song_select_cut_off_stops", {0xF8, 0xF3}, {SystemRealtime{0xF8}}, {}},
    {"tune_request", {0xF6}, {SystemCommon{0xF6, {}}}, Bytes{0xF6}},
    {"undefined_f4_f5",
     {0xF4, 0xF5},
     {SystemCommon{0xF4, {}}, SystemCommon{0xF5, {}}},
     Bytes{0xF4, 0xF5}},
    {"lone_f7", {0xF7}, {SystemCommon{0xF7, {}}}, Bytes{0xF7}},
    {"system_common_ends_running_status",
     {0x90, 0x3C, 0x64, 0xF6, 0x3E, 0x50},
     {Note{0, 60, 100, true}, SystemCommon{0xF6, {}}},
     {}},
    {"clock", {0xF8}, {SystemRealtime{0xF8}}, Bytes{0xF8}},
    {"every_realtime",
     {0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF},
     {SystemRealtime{0xF8}, SystemRealtime{0xF9}, SystemRealtime{0xFA}, SystemRealtime{0xFB},
      SystemRealtime{0xFC}, SystemRealtime{0xFD}, SystemRealtime{0xFE}, SystemRealtime{0xFF}},
     Bytes{0xF8, 0xF9, 0xFA, 0xFB, 0xFC, 0xFD, 0xFE, 0xFF}},
    {"realtime_ends_running_status",
     {0x90, 0x3C, 0x64, 0xF8, 0x3E, 0x50},
     {Note{0, 60, 100, true}, SystemRealtime{0xF8}},
     Bytes{0x90, 0x3C, 0x64, 0xF8}},
    {"realtime_inside_pending_note",
     {0x90, 0x3C, 0x64, 0x3E, 0xF8, 0x50},
     {Note{0, 60, 100, true}, SystemRealtime{0xF8}},
     {}},
    {"data_without_status", {0x3C, 0x64}, {}, {}},
    {"bytes_after_status_unchecked",
     {0x90, 0x3C, 0xF8},
     {Note{0, 60, 248, true}},
     Bytes{0x90, 0x3C, 0xF8}},
    {"short_status_then_new_status",
     {0x90, 0x3C, 0xB1, 0x07, 0x64},
     {Note{0, 60, 0xB1, true}, Note{0, 7, 100, true}},
     {}},
    {"short_two_byte_status_keeps_running", {0xB2, 0x07}, {}, {}},
    {"pending_byte_then_running", {0x80, 0x3C, 0x90}, {Note{0, 60, 0x90, false}}, {}},
    {"status_two_from_end_then_data", {0xF8, 0x92, 0x30}, {SystemRealtime{0xF8}}, {}},
    {"status_with_one_byte_then_running_pair", {0xE0, 0x00, 0x40, 0x00}, {PitchBend{0, 8192}}, {}},
    {"new_status_resets_pending",
     {0xB0, 0x01, 0x02, 0x03, 0x90, 0x3C, 0x64},
     {ControlChange{0, 1, 2}, Note{0, 60, 100, true}},
     {}},
    {"running_status_control_change",
     {0xB0, 0x01, 0x02, 0x03, 0x04},
     {ControlChange{0, 1, 2}, ControlChange{0, 3, 4}},
     {}},
};

// The row's name becomes part of the test name, so names must be unique within the table and use
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Codec, DecodeTable, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Running status under a short two-byte status: 90 3C then a data byte in a
// later position of the same input completes the pair.
TEST(Decode, ShortStatusBecomesRunningStatus) {
  // 90 3C at the end of a first message keeps running status only within one
  // decode call; a following data byte in the same input completes a pair.
  EXPECT_EQ(MIDIEvent::decode(Bytes{0x90, 0x3C}), Events{});
  // Two bytes after the status are taken even if the second is a status byte:
  EXPECT_EQ(MIDIEvent::decode(Bytes{0x90, 0x3C, 0x90}), (Events{Note{0, 60, 0x90, true}}));
}

// One row of the encoder table. The events are built by hand, so they can hold values outside the
// normal MIDI ranges, such as channel 0x1F or a SysEx with no bytes.
struct EncodeCase {
  const char* name;
  MIDIEvent event;
  Bytes expected;
};

class EncodeTable : public ::testing::TestWithParam<EncodeCase> {};

TEST_P(EncodeTable, EncodesToTheExpectedBytes) {
  const EncodeCase& c = GetParam();
  // The static and the member form of encode must give the same bytes.
  EXPECT_EQ(hex(MIDIEvent::encode(c.event)), hex(c.expected));
  EXPECT_EQ(hex(c.event.encode()), hex(c.expected));
  // Router::route_encoded reserves its buffer by this size, so it has to agree with what the
  // encoder really writes, including the bytes added around an incomplete SysEx.
  EXPECT_EQ(MIDIEvent::encoded_size(c.event), c.expected.size());
  // The leading 11 shows that encode_into keeps what the buffer already holds and counts only the
  // bytes it adds.
  Bytes appended{0x11};
  EXPECT_EQ(MIDIEvent::encode_into(c.event, appended), c.expected.size());
  Bytes want{0x11};
  want.insert(want.end(), c.expected.begin(), c.expected.end());
  EXPECT_EQ(hex(appended), hex(want));
}

// The channel is cut to 4 bits, so 0x1F with status 90 gives 9F, but note and velocity pass
// through uncut. Pitch bend keeps 14 bits, so 0xFFFF comes out as 7F 7F. A SysEx is written
// unchanged only if it starts with F0 and ends with F7 as two separate bytes; otherwise both are
// added, even when one is already there: 01 02 F7 becomes F0 01 02 F7 F7, and a lone F0 becomes F0
// F0 F7.
const EncodeCase kEncodeCases[] = {
    {"note_on", Note{0, 60, 100, true}, {0x90, 0x3C, 0x64}},
    {"note_on_flag_velocity_0_is_off", Note{0, 60, 0, true}, {0x80, 0x3C, 0x00}},
    {"note_off_keeps_velocity", Note{3, 60, 64, false}, {0x83, 0x3C, 0x40}},
    {"channel_masked", Note{0x1F, 60, 100, true}, {0x9F, 0x3C, 0x64}},
    {"data_not_masked", Note{0, 0xFF, 0x80, true}, {0x90, 0xFF, 0x80}},
    {"poly_aftertouch", PolyAftertouch{0x12, {0x3C, 0x40, 0x41}}, {0xA2, 0x3C, 0x40, 0x41}},
    {"poly_aftertouch_no_data", PolyAftertouch{1, {}}, {0xA1}},
    {"channel_pressure", ChannelPressure{3, 64}, {0xD3, 0x40}},
    {"control_change", ControlChange{15, 7, 100}, {0xBF, 0x07, 0x64}},
    {"program_change", ProgramChange{5, 10}, {0xC5, 0x0A}},
    {"pitch_bend_centre", PitchBend{0, 8192}, {0xE0, 0x00, 0x40}},
    {"pitch_bend_max", PitchBend{1, 16383}, {0xE1, 0x7F, 0x7F}},
    {"pitch_bend_masked", PitchBend{2, 0xFFFF}, {0xE2, 0x7F, 0x7F}},
    {"system_common", SystemCommon{0xF2, {0x00, 0x10}}, {0xF2, 0x00, 0x10}},
    {"system_common_no_data", SystemCommon{0xF6, {}}, {0xF6}},
    {"realtime", SystemRealtime{0xFA}, {0xFA}},
    {"sysex_complete", SysEx{{0xF0, 0x01, 0xF7}}, {0xF0, 0x01, 0xF7}},
    {"sysex_minimal", SysEx{{0xF0, 0xF7}}, {0xF0, 0xF7}},
    {"sysex_without_f7", SysEx{{0xF0, 0x01, 0x02}}, {0xF0, 0xF0, 0x01, 0x02, 0xF7}},
    {"sysex_without_f0", SysEx{{0x01, 0x02, 0xF7}}, {0xF0, 0x01, 0x02, 0xF7, 0xF7}},
    {"sysex_bare_data", SysEx{{0x7E, 0x00}}, {0xF0, 0x7E, 0x00, 0xF7}},
    {"sysex_empty", SysEx{{}}, {0xF0, 0xF7}},
    {"sysex_lone_f0", SysEx{{0xF0}}, {0xF0, 0xF0, 0xF7}},
};

INSTANTIATE_TEST_SUITE_P(Codec, EncodeTable, ::testing::ValuesIn(kEncodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The channel is absent for the system classes and present for the others, so one field drives
// both the channel and the is_channel checks.
struct ClassCase {
  MIDIEvent event;
  EventClass cls;
  const char* name;
  std::optional<uint8_t> channel;
};

TEST(EventClass, ClassNameAndChannelOfEveryVariant) {
  // Note fills three rows because its class depends on the on flag, and a Note Off stays one
  // whether its velocity is 0 or 10.
  const ClassCase cases[] = {
      {Note{1, 60, 100, true}, EventClass::noteOn, "note_on", 1},
      {Note{2, 60, 0, false}, EventClass::noteOff, "note_off", 2},
      {Note{2, 60, 10, false}, EventClass::noteOff, "note_off", 2},
      {PolyAftertouch{3, {1, 2}}, EventClass::polyAftertouch, "poly_aftertouch", 3},
      {ChannelPressure{4, 1}, EventClass::channelPressure, "channel_pressure", 4},
      {ControlChange{5, 1, 2}, EventClass::controlChange, "control_change", 5},
      {ProgramChange{6, 1}, EventClass::programChange, "program_change", 6},
      {PitchBend{7, 8192}, EventClass::pitchBend, "pitch_bend", 7},
      {SystemCommon{0xF2, {0, 0}}, EventClass::systemCommon, "system_common", std::nullopt},
      {SystemRealtime{0xF8}, EventClass::systemRealtime, "system_realtime", std::nullopt},
      {SysEx{{0xF0, 0xF7}}, EventClass::sysex, "sysex", std::nullopt},
  };
  for (const ClassCase& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.event.event_class(), c.cls);
    EXPECT_EQ(c.event.class_name(), c.name);
    EXPECT_EQ(event_class_name(c.cls), c.name);
    // Together with the line above, this requires the name lookup to reverse the name table for
    // each class.
    EXPECT_EQ(event_class_from_name(c.name), c.cls);
    EXPECT_EQ(c.event.channel(), c.channel);
    EXPECT_EQ(c.event.is_channel(), c.channel.has_value());
    // Ties is_channel to the variant order: the six kinds 0 to 5 carry a channel, and 6 to 8 are
    // system messages. A new variant placed among the first six would shift this limit.
    EXPECT_EQ(c.event.is_channel(), c.event.kind() <= 5);
  }
  EXPECT_EQ(event_class_from_name("nope"), std::nullopt);
}

TEST(EventClass, TenClassesInOrderWithTheirNames) {
  const char* names[] = {"note_on",         "note_off",       "poly_aftertouch", "channel_pressure",
                         "control_change",  "program_change", "pitch_bend",      "system_common",
                         "system_realtime", "sysex"};
  ASSERT_EQ(kEventClassCount, 10u);
  for (size_t i = 0; i < kEventClassCount; ++i) {
    // The enum value must equal the position, because PortState uses the class directly as an
    // index into its counters.
    EXPECT_EQ(static_cast<size_t>(kAllEventClasses[i]), i);
    EXPECT_EQ(event_class_name(kAllEventClasses[i]), names[i]);
  }
}

// There are nine kinds but ten classes, since Note is a single variant that covers both note_on
// and note_off.
TEST(MIDIEventModel, KindNumbersFollowVariantOrder) {
  EXPECT_EQ(MIDIEvent(Note{}).kind(), 0u);
  EXPECT_EQ(MIDIEvent(PolyAftertouch{}).kind(), 1u);
  EXPECT_EQ(MIDIEvent(ChannelPressure{}).kind(), 2u);
  EXPECT_EQ(MIDIEvent(ControlChange{}).kind(), 3u);
  EXPECT_EQ(MIDIEvent(ProgramChange{}).kind(), 4u);
  EXPECT_EQ(MIDIEvent(PitchBend{}).kind(), 5u);
  EXPECT_EQ(MIDIEvent(SystemCommon{}).kind(), 6u);
  EXPECT_EQ(MIDIEvent(SystemRealtime{}).kind(), 7u);
  EXPECT_EQ(MIDIEvent(SysEx{}).kind(), 8u);
}

TEST(MIDIEventModel, CopiesAreIndependent) {
  EngineEvent a{1, "20:0", SysEx{{0xF0, 0x01, 0xF7}}, 5, 0, ""};
  EngineEvent b = a;
  // Changing a byte of the copy's SysEx data must not reach the original, so the two events may
  // not share their buffer.
  std::get<SysEx>(b.event).data[1] = 0x02;
  EXPECT_EQ(std::get<SysEx>(a.event).data[1], 0x01);
  EXPECT_NE(a, b);
}

// ---- Round trip on random byte streams.

// What one more encode -> decode turns a decoded event into: a SysEx without
// its closing F7 gains F0 ... F7 around it, a pitch bend built from data bytes
// of 80 or more loses their high bits. Every other decoded event survives
// unchanged.
MIDIEvent normalized(const MIDIEvent& e) {
  if (const SysEx* s = std::get_if<SysEx>(&e)) {
    // The empty test has to come first, because front and back need at least one element. The
    // wrapping puts F0 before the data even if it already begins with F0: F0 01 02 becomes F0 F0
    // 01 02 F7. A complete SysEx falls through to the final return.
    if (s->data.empty() || s->data.front() != 0xF0 || s->data.back() != 0xF7) {
      Bytes d{0xF0};
      d.insert(d.end(), s->data.begin(), s->data.end());
      d.push_back(0xF7);
      return SysEx{d};
    }
  }
  if (const PitchBend* p = std::get_if<PitchBend>(&e)) {
    // Keeps bits 0 to 6 and 7 to 13, which is all that two 7-bit data bytes can carry. A value of
    // 0x4005 has only bit 14 set above its low bits, so it becomes 5.
    const uint16_t v = static_cast<uint16_t>(((p->value >> 7) & 0x7F) * 128 + (p->value & 0x7F));
    return PitchBend{p->channel, v};
  }
  return e;
}

Bytes random_stream(std::mt19937& rng) {
  // Both ends are included, so empty streams occur too, along with ones cut off in the middle of a
  // message.
  std::uniform_int_distribution<int> len(0, 48);
  std::uniform_int_distribution<int> pick(0, 99);
  std::uniform_int_distribution<int> byte(0, 255);
  Bytes out(static_cast<size_t>(len(rng)));
  for (uint8_t& b : out) {
    // Of the 100 possible picks, 0 to 54 give a data byte, 55 to 84 a byte from 80 to EF, and 85
    // to 99 a byte from F0 to FF.
    const int r = pick(rng);
    // Mostly data bytes, often channel statuses, sometimes system bytes.
    if (r < 55) {
      b = static_cast<uint8_t>(byte(rng) & 0x7F);
    } else if (r < 85) {
      b = static_cast<uint8_t>(0x80 | (byte(rng) & 0x6F));
    } else {
      b = static_cast<uint8_t>(0xF0 | (byte(rng) & 0x0F));
    }
  }
  return out;
}

TEST(RoundTrip, DecodeEncodeDecodeOnRandomStreams) {
  // The fixed seed makes a failing stream come up again on the next run with the same standard
  // library.
  std::mt19937 rng(20240305);
  size_t total_events = 0;
  for (int i = 0; i < 20000; ++i) {
    const Bytes input = random_stream(rng);
    const Events first = MIDIEvent::decode(input);
    total_events += first.size();
    Events expected;
    for (const MIDIEvent& e : first) {
      // The expected list is collected event by event and later compared with the decoding of the
      // whole stream, so a difference found only there comes from events affecting their
      // neighbours.
      expected.push_back(normalized(e));
      // Each event on its own: decode(encode(e)) is exactly [normalized(e)].
      const Events single = MIDIEvent::decode(MIDIEvent::encode(e));
      ASSERT_EQ(single, Events{normalized(e)}) << "event from " << hex(input);
      ASSERT_EQ(MIDIEvent::encode(e).size(), MIDIEvent::encoded_size(e));
    }
    // The whole stream: every encoded event carries its own status.
    const Bytes encoded = encode_all(first);
    const Events second = MIDIEvent::decode(encoded);
    ASSERT_EQ(second, expected) << "input " << hex(input) << " encoded " << hex(encoded);
    // A second round is a fixed point.
    ASSERT_EQ(hex(encode_all(second)), hex(encode_all(MIDIEvent::decode(encode_all(second)))));
  }
  // Guards against a run that proves nothing: if decode returned almost no events, the checks
  // above would pass with little to compare. The limit asks for more than 2.5 events per stream on
  // average.
  EXPECT_GT(total_events, 50000u);
}

TEST(RoundTrip, EveryTwoAndThreeByteChannelMessage) {
  for (int status = 0x80; status < 0xF0; ++status) {
    // The data bytes are sampled in steps, 0, 3 up to 126 here and 0, 5 up to 125 below, while
    // every status from 80 to EF is used. Both ranges include 0, which brings in notes of velocity
    // 0.
    for (int d1 = 0; d1 < 0x80; d1 += 3) {
      for (int d2 = 0; d2 < 0x80; d2 += 5) {
        const Bytes in{static_cast<uint8_t>(status), static_cast<uint8_t>(d1),
                       static_cast<uint8_t>(d2)};
        const Events ev = MIDIEvent::decode(in);
        const int hi = status & 0xF0;
        // Program change and channel pressure take one data byte. C5 0A 0B therefore decodes to
        // two events and encodes as C5 0A C5 0B, so the byte comparison below cannot apply to
        // them.
        if (hi == 0xC0 || hi == 0xD0) {
          ASSERT_EQ(ev.size(), 2u);  // running status takes d2 as a second message
          continue;
        }
        // The remaining statuses consume both data bytes in one event; poly aftertouch does so
        // because it keeps data until the next status.
        ASSERT_EQ(ev.size(), 1u);
        // Every message comes back as it came, a Note On of velocity 0 too.
        ASSERT_EQ(MIDIEvent::encode(ev[0]), in);
      }
    }
  }
}

}  // namespace
}  // namespace qvr
