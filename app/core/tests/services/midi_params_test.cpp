#include "app/core/midi_params.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <numeric>
#include <optional>
#include <string>
#include <vector>

namespace qvr::ui {
namespace {

struct Msg {
  std::uint32_t port;
  std::vector<int> bytes;
};

// Feeds the messages with seq 1, 2, ... and gives each one's meaning ("" for
// none) and what it completes.
struct Fed {
  std::vector<std::string> texts;
  std::vector<std::optional<std::int64_t>> completes;
};
Fed feedAll(ParamTracker& t, const std::vector<Msg>& msgs) {
  Fed out;
  std::int64_t seq = 0;
  for (const Msg& m : msgs) {
    auto r = t.feed(m.port, ++seq, MidiBytes(m.bytes));
    out.texts.push_back(r ? paramText(r->reading) : std::string());
    out.completes.push_back(r ? r->completes : std::nullopt);
  }
  return out;
}

// Splits a stream of three-byte channel messages of port 1.
std::vector<Msg> cc3(std::vector<int> stream, std::uint32_t port = 1) {
  std::vector<Msg> out;
  for (std::size_t i = 0; i + 2 < stream.size(); i += 3)
    out.push_back(Msg{port, {stream[i], stream[i + 1], stream[i + 2]}});
  return out;
}

TEST(ParamTracker, ByteStreamsToTheMeaningOfTheirLastMessage) {
  struct Case {
    const char* what;
    std::vector<int> stream;  // Control Changes of one port
    std::string last;         // the meaning of the last message
  };
  const Case cases[] = {
      {"RPN 0 with data MSB only",
       {0xB0, 101, 0, 0xB0, 100, 0, 0xB0, 6, 12},
       "RPN 0 Pitch bend sensitivity = 12 semitones 0 cents"},
      {"RPN 0 completed by the LSB",
       {0xB0, 101, 0, 0xB0, 100, 0, 0xB0, 6, 2, 0xB0, 38, 50},
       "RPN 0 Pitch bend sensitivity = 2 semitones 50 cents"},
      {"selection order LSB first",
       {0xB0, 100, 0, 0xB0, 101, 0, 0xB0, 6, 12},
       "RPN 0 Pitch bend sensitivity = 12 semitones 0 cents"},
      {"NRPN with 14-bit data",
       {0xB3, 99, 1, 0xB3, 98, 20, 0xB3, 6, 64, 0xB3, 38, 0},
       "NRPN 1:20 = 8 192"},
      {"NRPN whose LSB never came",
       {0xB3, 99, 1, 0xB3, 98, 20, 0xB3, 6, 64},
       "NRPN 1:20 = 64 (7-bit)"},
      {"fine tuning",
       {0xB0, 101, 0, 0xB0, 100, 1, 0xB0, 6, 0x50, 0xB0, 38, 0},
       "RPN 1 Fine tuning = +25 cents"},
      {"coarse tuning",
       {0xB0, 101, 0, 0xB0, 100, 2, 0xB0, 6, 62},
       "RPN 2 Coarse tuning = -2 semitones"},
      {"tuning program",
       {0xB0, 101, 0, 0xB0, 100, 3, 0xB0, 6, 9},
       "RPN 3 Tuning program = program 9"},
      {"modulation depth",
       {0xB0, 101, 0, 0xB0, 100, 5, 0xB0, 6, 1, 0xB0, 38, 64},
       "RPN 5 Modulation depth range = 1 semitones 50 cents"},
      {"MPE lower zone",
       {0xB0, 101, 0, 0xB0, 100, 6, 0xB0, 6, 15},
       "RPN 6 MPE configuration = lower zone, 15 member channels"},
      {"MPE upper zone off",
       {0xBF, 101, 0, 0xBF, 100, 6, 0xBF, 6, 0},
       "RPN 6 MPE configuration = upper zone off"},
      {"unnamed RPN", {0xB0, 101, 0x3D, 0xB0, 100, 1, 0xB0, 6, 3, 0xB0, 38, 1}, "RPN 61:1 = 385"},
      // Null, in either order: data entry is then ignored.
      {"null MSB then LSB",
       {0xB0, 101, 0, 0xB0, 100, 0, 0xB0, 101, 127, 0xB0, 100, 127, 0xB0, 6, 5},
       ""},
      {"null LSB then MSB",
       {0xB0, 101, 0, 0xB0, 100, 0, 0xB0, 100, 127, 0xB0, 101, 127, 0xB0, 6, 5},
       ""},
      {"half a null is a parameter",
       {0xB0, 101, 0, 0xB0, 100, 127, 0xB0, 6, 5},
       "RPN 127 = 5 (7-bit)"},
      {"a selection after the null",
       {0xB0, 101, 127, 0xB0, 100, 127, 0xB0, 100, 2, 0xB0, 6, 65},
       "RPN 127:2 = 65 (7-bit)"},
      {"data entry with nothing selected", {0xB0, 6, 5}, ""},
      {"LSB without an MSB", {0xB0, 101, 0, 0xB0, 100, 0, 0xB0, 38, 5}, ""},
      // The last selection wins: an NRPN after an RPN that was never nulled.
      {"NRPN after un-nulled RPN",
       {0xB0, 101, 0, 0xB0, 100, 0, 0xB0, 99, 2, 0xB0, 98, 3, 0xB0, 6, 7},
       "NRPN 2:3 = 7 (7-bit)"},
      {"RPN again after the NRPN",
       {0xB0, 101, 0, 0xB0, 100, 0, 0xB0, 99, 2, 0xB0, 98, 3, 0xB0, 100, 2, 0xB0, 6, 66},
       "RPN 2 Coarse tuning = +2 semitones"},
      // Increment and decrement: LSB for RPN 0/1, MSB for RPN 2-4, no value for NRPNs.
      {"RPN 0 increment steps the cents",
       {0xB0, 101, 0, 0xB0, 100, 0, 0xB0, 6, 2, 0xB0, 38, 127, 0xB0, 96, 0},
       "RPN 0 Pitch bend sensitivity = 3 semitones 0 cents (increment)"},
      {"RPN 1 decrement",
       {0xB0, 101, 0, 0xB0, 100, 1, 0xB0, 6, 64, 0xB0, 97, 9},
       "RPN 1 Fine tuning = -0.01 cents (decrement)"},
      {"RPN 2 increment steps the semitones",
       {0xB0, 101, 0, 0xB0, 100, 2, 0xB0, 6, 64, 0xB0, 96, 0},
       "RPN 2 Coarse tuning = +1 semitones (increment)"},
      {"RPN 4 decrement",
       {0xB0, 101, 0, 0xB0, 100, 4, 0xB0, 6, 5, 0xB0, 97, 0},
       "RPN 4 Tuning bank = bank 4 (decrement)"},
      {"RPN 2 decrement clamps at 0",
       {0xB0, 101, 0, 0xB0, 100, 2, 0xB0, 6, 0, 0xB0, 97, 0},
       "RPN 2 Coarse tuning = -64 semitones (decrement)"},
      {"increment of a value never entered",
       {0xB0, 101, 0, 0xB0, 100, 0, 0xB0, 96, 0},
       "RPN 0 Pitch bend sensitivity increment"},
      {"NRPN increment invents no value",
       {0xB0, 99, 1, 0xB0, 98, 20, 0xB0, 6, 64, 0xB0, 96, 1},
       "NRPN 1:20 increment"},
      {"NRPN decrement", {0xB0, 99, 1, 0xB0, 98, 20, 0xB0, 97, 1}, "NRPN 1:20 decrement"},
      // 14-bit controllers once both halves were seen.
      {"mod wheel pair", {0xB0, 1, 70, 0xB0, 33, 40}, "CC 1/33 Modulation = 9 000 (14-bit)"},
      {"MSB alone before any pair", {0xB0, 1, 70}, ""},
      {"LSB alone", {0xB0, 33, 40}, ""},
      {"a paired MSB resets the LSB",
       {0xB0, 7, 100, 0xB0, 39, 5, 0xB0, 7, 101},
       "CC 7/39 Volume = 12 928 (14-bit)"},
      {"an unnamed pair", {0xB0, 3, 1, 0xB0, 35, 1}, "CC 3/35 = 129 (14-bit)"},
      {"bank select is no 14-bit controller", {0xB0, 0, 1, 0xB0, 32, 2}, ""},
      {"data entry is no 14-bit controller", {0xB0, 6, 1, 0xB0, 38, 2}, ""},
      {"controllers above 63 pair with nothing", {0xB0, 64, 127, 0xB0, 96, 0}, ""},
  };
  for (const Case& c : cases) {
    ParamTracker t;
    const Fed fed = feedAll(t, cc3(c.stream));
    EXPECT_EQ(fed.texts.back(), c.last) << c.what;
  }
}

TEST(ParamTracker, TheLsbCompletesTheValueOfTheMsbsMessage) {
  ParamTracker t;
  // seq: 1 2 3 (CC 6) 4 (CC 38) 5 (CC 38 again: a new value, not a completion)
  const Fed fed =
      feedAll(t, cc3({0xB0, 99, 1, 0xB0, 98, 20, 0xB0, 6, 64, 0xB0, 38, 0, 0xB0, 38, 1}));
  EXPECT_EQ(fed.texts[2], "NRPN 1:20 = 64 (7-bit)");
  EXPECT_EQ(fed.texts[3], "NRPN 1:20 = 8 192");
  EXPECT_EQ(fed.completes[3], 3);
  EXPECT_EQ(fed.texts[4], "NRPN 1:20 = 8 193");
  EXPECT_EQ(fed.completes[4], std::nullopt);
  // The completion replaced the MSB's entry in the history.
  const auto* latest = t.find(ParamId{1, 0, ParamKind::nrpn, 1 * 128 + 20});
  ASSERT_NE(latest, nullptr);
  ASSERT_EQ(latest->history.size(), 2u);
  EXPECT_EQ(latest->history[0].seq, 3);
  EXPECT_EQ(latest->history[0].lastSeq, 4);
  EXPECT_EQ(latest->history[0].value.value, 8192);
  EXPECT_EQ(latest->history[1].seq, 5);
  EXPECT_EQ(latest->seq, 5);

  // A paired 14-bit controller: the MSB's row is completed by its LSB; the
  // first pair has no MSB row with a meaning to complete.
  ParamTracker c;
  const Fed pair = feedAll(c, cc3({0xB0, 1, 70, 0xB0, 33, 40, 0xB0, 1, 71, 0xB0, 33, 2}));
  EXPECT_EQ(pair.completes[1], std::nullopt);
  EXPECT_EQ(pair.texts[2], "CC 1/33 Modulation = 9 088 (14-bit)");
  EXPECT_EQ(pair.completes[3], 3);
  EXPECT_EQ(pair.texts[3], "CC 1/33 Modulation = 9 090 (14-bit)");
}

TEST(ParamTracker, TheHistoryKeepsTheLastValuesInOrderAndTheKeysCountNewParametersOnly) {
  ParamTracker t;
  feedAll(t, cc3({0xB0, 99, 1, 0xB0, 98, 20}));
  const ParamId nrpn{1, 0, ParamKind::nrpn, 1 * 128 + 20};
  const std::uint64_t keys = t.keyRevision();
  // Forty data entries (seq 3-42), the last completed by its LSB (seq 43):
  // the oldest go, the rest stay oldest first.
  std::int64_t seq = 2;
  for (int v = 0; v < 40; ++v) t.feed(1, ++seq, MidiBytes(std::vector<int>{0xB0, 6, v}));
  t.feed(1, ++seq, MidiBytes(std::vector<int>{0xB0, 38, 1}));
  const auto* latest = t.find(nrpn);
  ASSERT_NE(latest, nullptr);
  const auto& h = latest->history;
  ASSERT_EQ(h.size(), ParamTracker::kHistoryLimit);
  std::vector<std::int64_t> seqs;
  for (const auto& e : h.entries()) seqs.push_back(e.seq);
  std::vector<std::int64_t> expected(ParamTracker::kHistoryLimit);
  std::iota(expected.begin(), expected.end(), 42 - 32 + 1);
  EXPECT_EQ(seqs, expected);
  EXPECT_EQ(h[0].seq, 11);
  EXPECT_EQ(h.back().lastSeq, 43);
  EXPECT_EQ(h.back().value.value, 39 * 128 + 1);
  EXPECT_TRUE(h.covers(43));
  EXPECT_FALSE(h.covers(10));  // fell out of the ring
  // Forty values of one parameter are one new key; another parameter and a
  // reset are one more each.
  EXPECT_EQ(t.keyRevision(), keys + 1);
  t.feed(1, ++seq, MidiBytes(std::vector<int>{0xB0, 1, 5}));
  t.feed(1, ++seq, MidiBytes(std::vector<int>{0xB0, 33, 5}));
  EXPECT_EQ(t.keyRevision(), keys + 2);
  t.feed(1, ++seq, MidiBytes(std::vector<int>{0xB0, 33, 6}));
  EXPECT_EQ(t.keyRevision(), keys + 2);
  t.resetValues();
  EXPECT_EQ(t.keyRevision(), keys + 3);
  // After the reset the same parameters start new entries, one value each.
  t.feed(1, ++seq, MidiBytes(std::vector<int>{0xB0, 6, 7}));
  t.feed(1, ++seq, MidiBytes(std::vector<int>{0xB0, 33, 8}));
  ASSERT_EQ(t.ids().size(), 2u);
  for (const ParamId& id : t.ids()) EXPECT_EQ(t.find(id)->history.size(), 1u) << paramName(id);
  EXPECT_EQ(t.find(nrpn)->value.value, 7 * 128);
  EXPECT_EQ(t.find(ParamId{1, 0, ParamKind::cc14, 1})->value.value, 5 * 128 + 8);
}

TEST(ParamTracker, PortsAndChannelsNeverMix) {
  ParamTracker t;
  // Port 1 channel 1 selects RPN 0, port 2 channel 1 NRPN 1:20, port 1
  // channel 2 nothing; their data entries interleave.
  const std::vector<Msg> msgs = {
      {1, {0xB0, 101, 0}}, {2, {0xB0, 99, 1}}, {1, {0xB0, 100, 0}}, {2, {0xB0, 98, 20}},
      {1, {0xB1, 6, 9}},   {2, {0xB0, 6, 64}}, {1, {0xB0, 6, 12}},  {2, {0xB0, 38, 0}},
      {1, {0xB1, 1, 5}},   {2, {0xB0, 33, 1}}, {1, {0xB0, 1, 3}},   {2, {0xB0, 1, 3}},
      {1, {0xB0, 33, 4}},
  };
  const Fed fed = feedAll(t, msgs);
  const std::vector<std::string> expected = {
      "",
      "",
      "",
      "",
      "",  // channel 2 of port 1 selected nothing
      "NRPN 1:20 = 64 (7-bit)",
      "RPN 0 Pitch bend sensitivity = 12 semitones 0 cents",
      "NRPN 1:20 = 8 192",  // completes port 2's CC 6, not port 1's
      "",
      "",  // CC 33 of port 2 has no MSB on port 2
      "",
      "",
      "CC 1/33 Modulation = 388 (14-bit)"};
  EXPECT_EQ(fed.texts, expected);
  EXPECT_EQ(fed.completes[7], 6);
  // One latest value per port, channel and parameter, in that order.
  std::vector<std::string> latest;
  for (const ParamId& id : t.ids())
    latest.push_back(std::to_string(id.port) + "/" + std::to_string(id.channel) + " " +
                     paramName(id));
  EXPECT_EQ(latest, (std::vector<std::string>{"1/0 RPN 0", "1/0 CC 1/33", "2/0 NRPN 1:20"}));
  t.resetValues();
  EXPECT_TRUE(t.ids().empty());
  // The selection stays: the device keeps it too.
  EXPECT_EQ(feedAll(t, {{1, {0xB0, 6, 3}}}).texts[0],
            "RPN 0 Pitch bend sensitivity = 3 semitones 0 cents");
  t.reset();
  EXPECT_EQ(feedAll(t, {{1, {0xB0, 6, 3}}}).texts[0], "");
}

TEST(ParamTracker, BankSelectGoesWithTheProgramChange) {
  ParamTracker t;
  const std::vector<Msg> msgs = {
      {1, {0xC0, 4}},  // no bank selected: a plain program change
      {1, {0xB0, 0, 1}}, {1, {0xB0, 32, 3}}, {1, {0xC0, 4}},
      {1, {0xB1, 0, 2}}, {1, {0xC1, 0}},  // only the MSB on channel 2
  };
  const Fed fed = feedAll(t, msgs);
  EXPECT_EQ(fed.texts[0], "");
  EXPECT_EQ(fed.texts[3], "bank 1:3 program 5");
  EXPECT_EQ(fed.texts[5], "bank 2:\u2014 program 1");
  auto r = t.feed(1, 7, MidiBytes({0xC0, 4}));
  ASSERT_TRUE(r);
  EXPECT_EQ(paramText(r->reading, false), "bank 1:3 program 4");
}

// A software client can send the sequencer's own 14-bit controller and
// (N)RPN events; the backend's decoder turns them into the Control Changes
// below, which read as the parameter they were.
TEST(ParamTracker, SequencerParameterEventsAsTheirDecoderWritesThem) {
  ParamTracker t;
  // A 14-bit controller event, controller 1, value 9000: MSB, then LSB.
  Fed fed = feedAll(t, cc3({0xB0, 1, 70, 0xB0, 33, 40}));
  EXPECT_EQ(fed.texts[1], "CC 1/33 Modulation = 9 000 (14-bit)");
  // A non-registered parameter event, 1:20 = 8192: 99, 98, 6, 38.
  fed = feedAll(t, cc3({0xB2, 99, 1, 0xB2, 98, 20, 0xB2, 6, 64, 0xB2, 38, 0}));
  EXPECT_EQ(fed.texts[3], "NRPN 1:20 = 8 192");
  // A registered parameter event, 0 = 12 semitones: 101, 100, 6, 38.
  fed = feedAll(t, cc3({0xB2, 101, 0, 0xB2, 100, 0, 0xB2, 6, 12, 0xB2, 38, 0}));
  EXPECT_EQ(fed.texts[3], "RPN 0 Pitch bend sensitivity = 12 semitones 0 cents");
}

TEST(ParamTracker, QuarterFramesOfAPortMakeItsTime) {
  ParamTracker t;
  // 01:02:03:04 at 25 fps: frames 4, seconds 3, minutes 2, hours 1 | rate 1 << 5.
  const int pieces[8] = {0x04, 0x10, 0x23, 0x30, 0x42, 0x50, 0x61, 0x72};
  std::vector<Msg> msgs;
  for (int i = 0; i < 8; ++i) {
    msgs.push_back({1, {0xF1, pieces[i]}});
    if (i == 3) msgs.push_back({2, {0xF1, 0x75}});  // another port's piece mixes in nothing
  }
  Fed fed = feedAll(t, msgs);
  EXPECT_EQ(fed.texts.back(), "MTC 01:02:03:04 @ 25 fps");
  EXPECT_EQ(std::count(fed.texts.begin(), fed.texts.end(), ""), 8);
  // Backward, the time is whole at piece 0; fewer than eight pieces make none.
  fed = feedAll(t, {{3, {0xF1, 0x76}}, {3, {0xF1, 0x61}}, {3, {0xF1, 0x50}}, {3, {0xF1, 0x42}},
                    {3, {0xF1, 0x30}}, {3, {0xF1, 0x23}}, {3, {0xF1, 0x10}}, {3, {0xF1, 0x04}}});
  EXPECT_EQ(fed.texts.back(), "MTC 01:02:03:04 @ 30 fps");
  fed = feedAll(t, {{4, {0xF1, 0x04}}, {4, {0xF1, 0x72}}});
  EXPECT_EQ(fed.texts.back(), "");
}

TEST(ParamTracker, AFullFrameSetsThePortsTimeAndStartsItsQuarterFramesAnew) {
  ParamTracker t;
  const std::vector<int> full = {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x57, 0x3B, 0x3B, 0x1D, 0xF7};
  // Four pieces of one time, the full frame, then the last four pieces: they
  // make no time with the pieces from before the locate.
  std::vector<Msg> msgs = {{1, {0xF1, 0x04}}, {1, {0xF1, 0x10}}, {1, {0xF1, 0x23}},
                           {1, {0xF1, 0x30}}, {1, full},         {1, {0xF1, 0x42}},
                           {1, {0xF1, 0x50}}, {1, {0xF1, 0x61}}, {1, {0xF1, 0x72}}};
  Fed fed = feedAll(t, msgs);
  EXPECT_EQ(fed.texts[4], "MTC 23:59:59:29 @ 29.97 fps");
  EXPECT_EQ(std::count(fed.texts.begin(), fed.texts.end(), ""), 8);
  const auto* latest = t.find(ParamId{1, 0, ParamKind::timecode, 0});
  ASSERT_NE(latest, nullptr);
  EXPECT_EQ(latest->seq, 5);
  // Any device ID; another port's time stays its own; a cut or broken frame
  // and other universal messages mean nothing.
  fed = feedAll(t, {{2, {0xF0, 0x7F, 0x10, 0x01, 0x01, 0x21, 0x02, 0x03, 0x04, 0xF7}},
                    {2, {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x02, 0x03, 0xF7}},
                    {2, {0xF0, 0x7F, 0x7F, 0x01, 0x01, 0x21, 0x02, 0x83, 0x04, 0xF7}},
                    {2, {0xF0, 0x7F, 0x7F, 0x01, 0x02, 0x21, 0x02, 0x03, 0x04, 0xF7}},
                    {2, {0xF0, 0x7E, 0x7F, 0x06, 0x01, 0xF7}}});
  EXPECT_EQ(fed.texts, (std::vector<std::string>{"MTC 01:02:03:04 @ 25 fps", "", "", "", ""}));
}

TEST(ParamTexts, GroupedNumbers) {
  EXPECT_EQ(groupedNumber(0), "0");
  EXPECT_EQ(groupedNumber(999), "999");
  EXPECT_EQ(groupedNumber(8192), "8 192");
  EXPECT_EQ(groupedNumber(16383), "16 383");
  EXPECT_EQ(groupedNumber(1234567), "1 234 567");
  EXPECT_EQ(groupedNumber(-8192), "-8 192");
}

}  // namespace
}  // namespace qvr::ui
