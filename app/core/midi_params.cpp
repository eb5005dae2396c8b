/*
 * Turns raw MIDI messages into parameter readings and writes those readings as text.
 * ParamTracker::feed sorts a message by its status byte and passes it to control, quarterFrame or
 * fullFrame, or reads a Program Change itself; a value that results goes through store into
 * latest_. Selections must come first: data without an active RPN or NRPN, or a Program Change
 * without a bank, gives no reading. Channel states keep pointers into latest_, which control drops
 * once cleared_ shows that the map was emptied. The text functions need only a ParamReading, not
 * the tracker.
 */
#include "app/core/midi_params.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace qvr::ui {

namespace {

// Stands for a bank half that was never selected.
constexpr std::string_view kDash = "\u2014";

// Not masked, so the result stays within 0-127 only for v up to 16383. 1044 splits into 8 here and
// 20 in lsbOf.
int msbOf(std::uint16_t v) {
  return v >> 7;
}
int lsbOf(std::uint16_t v) {
  return v & 0x7F;
}

// "+12.5", "-100", "0" (or without the plus sign): at most two decimals,
// none when they are zero.
std::string signedAmount(double v, bool plus = true) {
  // Rounded before the sign test below, so that 0.004 becomes "0" and not "+0".
  const double rounded = std::round(v * 100.0) / 100.0;
  std::string out = fmt::format("{:.2f}", rounded);
  while (out.back() == '0') out.pop_back();
  // The format always writes a point, so the zero trimming stops there: "100.00" becomes "100."
  // and then "100", not "1".
  if (out.back() == '.') out.pop_back();
  // -0.004 rounds to negative zero, which prints as "-0.00" and is trimmed to "-0".
  if (out == "-0") out = "0";
  if (plus && rounded > 0) out.insert(out.begin(), '+');
  return out;
}

// Only for a real step: ParamStep::set would come out as "decrement".
std::string_view stepWord(ParamStep step) {
  return step == ParamStep::increment ? "increment" : "decrement";
}

}  // namespace

std::string groupedNumber(std::int64_t n) {
  std::string digits = std::to_string(n < 0 ? -n : n);
  std::string out;
  out.reserve(digits.size() + digits.size() / 3 + 1);
  if (n < 0) out += '-';
  for (std::size_t i = 0; i < digits.size(); ++i) {
    // A blank goes where the digits left are a multiple of three: in 8192 that is before the 1,
    // with three left, giving "8 192".
    if (i > 0 && (digits.size() - i) % 3 == 0) out += ' ';
    out += digits[i];
  }
  return out;
}

std::optional<std::string_view> rpnName(std::uint16_t number) {
  switch (number) {
    case 0:
      return "Pitch bend sensitivity";
    case 1:
      return "Fine tuning";
    case 2:
      return "Coarse tuning";
    case 3:
      return "Tuning program";
    case 4:
      return "Tuning bank";
    case 5:
      return "Modulation depth range";
    case 6:
      return "MPE configuration";
    default:
      return std::nullopt;
  }
}

std::string paramName(const ParamId& id) {
  switch (id.kind) {
    case ParamKind::rpn:
      // A zero MSB is left out: number 5 is "RPN 5", while 16257 (127 * 128 + 1) is "RPN 127:1".
      if (msbOf(id.number) == 0) return fmt::format("RPN {}", lsbOf(id.number));
      return fmt::format("RPN {}:{}", msbOf(id.number), lsbOf(id.number));
    case ParamKind::nrpn:
      return fmt::format("NRPN {}:{}", msbOf(id.number), lsbOf(id.number));
    case ParamKind::cc14:
      return fmt::format("CC {}/{}", id.number, id.number + 32);
    case ParamKind::program:
      return "Program";
    case ParamKind::timecode:
      return "MTC";
  }
  return {};
}

std::string paramValueText(const ParamReading& r, bool programFromOne) {
  const ParamValue& p = r.value;
  if (r.id.kind == ParamKind::program) {
    const auto half = [](const std::optional<std::uint8_t>& b) {
      return b ? std::to_string(*b) : std::string(kDash);
    };
    // The stored program is 0-127; programFromOne shifts only the text, so a stored 4 reads
    // "program 5".
    return fmt::format("bank {}:{} program {}", half(p.bankMsb), half(p.bankLsb),
                       p.value.value_or(0) + (programFromOne ? 1 : 0));
  }
  if (r.id.kind == ParamKind::timecode) {
    const Timecode t = p.timecode.value_or(Timecode{});
    return timecodeText(t.hours, t.minutes, t.seconds, t.frames, t.rate);
  }
  // The tracker leaves the value out only for a step whose result it can't work out, so the step
  // word is all there is to show.
  if (!p.value) return std::string(stepWord(p.step));
  const std::uint16_t v = *p.value;
  const int msb = msbOf(v);
  const int lsb = lsbOf(v);
  if (r.id.kind == ParamKind::rpn) {
    switch (r.id.number) {
      case 0:
        return fmt::format("{} semitones {} cents", msb, lsb);
      case 1:
        // 8192 is the centre: 0 gives "-100", 12288 gives "+50" and 16383 gives "+99.99".
        return signedAmount((static_cast<double>(v) - 8192.0) * 100.0 / 8192.0) + " cents";
      case 2:
        // Only the MSB counts, with 64 as the centre: 76 gives "+12".
        return signedAmount(msb - 64) + " semitones";
      case 3:
        return fmt::format("program {}", msb);
      case 4:
        return fmt::format("bank {}", msb);
      case 5:
        // The LSB counts 128ths of a semitone, so 64 is 50 cents. A range has no direction, hence
        // no plus sign.
        return fmt::format("{} semitones {} cents", msb, signedAmount(lsb * 100.0 / 128.0, false));
      case 6: {
        const std::string zone = r.id.channel == 0    ? "lower zone"
                                 : r.id.channel == 15 ? "upper zone"
                                                      : fmt::format("channel {}", r.id.channel + 1);
        if (msb == 0) return zone + " off";
        return fmt::format("{}, {} member channel{}", zone, msb, msb == 1 ? "" : "s");
      }
      default:
        break;
    }
  }
  if (r.id.kind == ParamKind::cc14) return groupedNumber(v) + " (14-bit)";
  // Without an LSB the value is the MSB shifted up by seven bits; 8192 is therefore shown as 64.
  if (!p.fine) return fmt::format("{} (7-bit)", msb);
  return groupedNumber(v);
}

std::string paramText(const ParamReading& r, bool programFromOne) {
  if (r.id.kind == ParamKind::program) return paramValueText(r, programFromOne);
  if (r.id.kind == ParamKind::timecode) return "MTC " + paramValueText(r, programFromOne);
  std::string out = paramName(r.id);
  std::optional<std::string_view> name;
  if (r.id.kind == ParamKind::rpn) name = rpnName(r.id.number);
  if (r.id.kind == ParamKind::cc14) name = ccTableName(r.id.number);
  if (name) {
    out += ' ';
    out += *name;
  }
  if (!r.value.value) {
    out += ' ';
    out += stepWord(r.value.step);
    return out;
  }
  out += " = ";
  out += paramValueText(r, programFromOne);
  // A step with a known result shows both, as in "RPN 0 Pitch bend sensitivity = 2 semitones 1
  // cents (increment)".
  if (r.value.step != ParamStep::set) {
    out += " (";
    out += stepWord(r.value.step);
    out += ')';
  }
  return out;
}

// ---- ParamTracker ---------------------------------------------------------------

ParamTracker::ChannelState& ParamTracker::channelState(std::uint32_t port, std::uint8_t channel) {
  // The channel must be 0-15 to fit the low four bits, or it would run into the port: port 2,
  // channel 3 has key 35. The state is made on first use.
  return channels_[(static_cast<std::uint64_t>(port) << 4) | channel];
}

const ParamTracker::Latest* ParamTracker::find(const ParamId& id) const {
  auto it = latest_.find(id);
  return it == latest_.end() ? nullptr : &it->second;
}

void ParamTracker::reset() {
  channels_.clear();
  quarterFrames_.clear();
  latest_.clear();
  // The counters go up and never back to zero: ids() and callers compare them with a number they
  // kept, and a repeated number would pass off old data as current.
  ++revision_;
  ++keyRevision_;
  ++cleared_;
}

ParamTracker::Latest& ParamTracker::slot(const ParamId& id) {
  auto [it, made] = latest_.try_emplace(id);
  // Only a new parameter changes the set, so new values of known ones don't make ids() sort again.
  if (made) ++keyRevision_;
  return it->second;
}

const std::vector<ParamId>& ParamTracker::ids() const {
  // idsAt_ starts empty and so differs from any count, which makes the first call build the list.
  // A later call may rebuild the same vector, so references into it last only until then.
  if (idsAt_ != keyRevision_) {
    idsAt_ = keyRevision_;
    ids_.clear();
    ids_.reserve(latest_.size());
    for (const auto& entry : latest_) ids_.push_back(entry.first);
    std::sort(ids_.begin(), ids_.end());
  }
  return ids_;
}

void ParamTracker::store(Latest& l, const ParamValue& value, std::int64_t seq, bool replaceLast) {
  ++revision_;
  l.value = value;
  l.seq = seq;
  // A completion keeps the first message's seq: CC 6 as message 10 and CC 38 as 11 leave one entry
  // with seq 10 and lastSeq 11. The history can be empty here when resetValues came between the
  // two halves of a 14-bit pair; the value is then pushed as a new entry.
  if (replaceLast && !l.history.empty()) {
    l.history.back().lastSeq = seq;
    l.history.back().value = value;
    return;
  }
  l.history.push(HistoryEntry{seq, seq, value});
}

std::optional<ParamTracker::Result> ParamTracker::feed(std::uint32_t port, std::int64_t seq,
                                                       MidiBytes bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto status = static_cast<std::uint8_t>(bytes[0] & 0xFF);
  const std::uint8_t hi = status & 0xF0;
  if (hi == 0xB0 && bytes.size() >= 3) {
    return control(port, status & 0x0F, static_cast<std::uint8_t>(bytes[1] & 0x7F),
                   static_cast<std::uint8_t>(bytes[2] & 0x7F), seq);
  }
  if (status == 0xF1 && bytes.size() >= 2)
    return quarterFrame(port, static_cast<std::uint8_t>(bytes[1] & 0x7F), seq);
  // MTC full frame: F0 7F <device> 01 01 <rate|hours> <minutes> <seconds> <frames> F7.
  if (status == 0xF0 && bytes.size() == 10 && bytes[1] == 0x7F && bytes[3] == 0x01 &&
      bytes[4] == 0x01 && bytes[9] == 0xF7)
    return fullFrame(port, bytes, seq);
  if (hi == 0xC0 && bytes.size() >= 2) {
    ChannelState& s = channelState(port, status & 0x0F);
    // A Program Change gives a reading only once a bank half was selected on its channel. The
    // selection stays, so later Program Changes report the same bank.
    if (s.bankMsb == kNone && s.bankLsb == kNone) return std::nullopt;
    Result res;
    res.reading.id = ParamId{port, static_cast<std::uint8_t>(status & 0x0F), ParamKind::program, 0};
    res.reading.value.value = static_cast<std::uint16_t>(bytes[1] & 0x7F);
    if (s.bankMsb != kNone) res.reading.value.bankMsb = static_cast<std::uint8_t>(s.bankMsb);
    if (s.bankLsb != kNone) res.reading.value.bankLsb = static_cast<std::uint8_t>(s.bankLsb);
    // Goes through slot() by id, not through a cached pointer, so the cleared_ check that control
    // makes isn't needed here.
    store(res.reading, seq, false);
    return res;
  }
  return std::nullopt;
}

std::optional<ParamTracker::Result> ParamTracker::fullFrame(std::uint32_t port, MidiBytes b,
                                                            std::int64_t seq) {
  // Checked before any state changes, since the casts and masks below would turn an out-of-range
  // byte into a plausible time.
  for (std::size_t i = 5; i < 9; ++i)
    if (b[i] < 0 || b[i] > 0x7F) return std::nullopt;
  // A full frame locates: pieces of quarter frames gathered before it belong
  // to another time.
  if (auto q = quarterFrames_.find(port); q != quarterFrames_.end()) q->second.seen = 0;
  Timecode t;
  // One byte holds both: 0x21 is hour 1 with rate 1.
  t.hours = static_cast<std::uint8_t>(b[5] & 0x1F);
  t.rate = static_cast<std::uint8_t>((b[5] >> 5) & 3);
  t.minutes = static_cast<std::uint8_t>(b[6]);
  t.seconds = static_cast<std::uint8_t>(b[7]);
  t.frames = static_cast<std::uint8_t>(b[8]);
  Result res;
  // Channel 0 as in quarterFrame, so both kinds of frame update one entry per port.
  res.reading.id = ParamId{port, 0, ParamKind::timecode, 0};
  res.reading.value.timecode = t;
  store(res.reading, seq, false);
  return res;
}

std::optional<ParamTracker::Result> ParamTracker::quarterFrame(std::uint32_t port,
                                                               std::uint8_t data,
                                                               std::int64_t seq) {
  QuarterFrames& q = quarterFrames_[port];
  // feed masks the data to seven bits, which keeps the piece within the eight nibbles.
  const std::uint8_t piece = data >> 4;
  q.nibble[piece] = data & 0x0F;
  // A stream joined at piece 4 has all eight bits set after piece 3, yet waits for piece 7; by
  // then pieces 4 to 7 were read again and belong to the same time as 0 to 3.
  q.seen |= static_cast<std::uint8_t>(1u << piece);
  // Forward the time is whole at piece 7, backward at piece 0.
  if (q.seen != 0xFF || (piece != 7 && piece != 0)) return std::nullopt;
  // Without this the next piece 0 would at once give a time mixed from one new nibble and seven
  // old ones.
  q.seen = 0;
  const auto& n = q.nibble;
  Timecode t;
  t.frames = static_cast<std::uint8_t>(n[0] | (n[1] << 4));
  t.seconds = static_cast<std::uint8_t>(n[2] | (n[3] << 4));
  t.minutes = static_cast<std::uint8_t>(n[4] | (n[5] << 4));
  // Piece 7 carries the top hour bit and, above it, the rate: n[6] = 4 and n[7] = 3 give hour 20
  // and rate 1.
  t.hours = static_cast<std::uint8_t>(n[6] | ((n[7] & 1) << 4));
  t.rate = static_cast<std::uint8_t>((n[7] >> 1) & 3);
  Result res;
  res.reading.id = ParamId{port, 0, ParamKind::timecode, 0};
  res.reading.value.timecode = t;
  store(res.reading, seq, false);
  return res;
}

std::optional<ParamTracker::Result> ParamTracker::control(std::uint32_t port, std::uint8_t channel,
                                                          std::uint8_t cc, std::uint8_t v,
                                                          std::int64_t seq) {
  // Controllers that mean nothing here leave the state alone.
  if (cc >= 64 && (cc < 96 || cc > 101)) return std::nullopt;
  ChannelState& s = channelState(port, channel);
  using Active = ChannelState::Active;
  // resetValues empties latest_ but keeps the selections, so the cached pointers must go before a
  // branch below follows one.
  if (s.cleared != cleared_) {
    s.cleared = cleared_;
    s.activeEntry = nullptr;
    s.pairEntry.fill(nullptr);
  }

  switch (cc) {
    case 101:
    case 100:
      (cc == 101 ? s.rpnMsb : s.rpnLsb) = v;
      // 7F/7F is the null parameter, whichever half came last.
      s.active = (s.rpnMsb == 0x7F && s.rpnLsb == 0x7F) ? Active::none : Active::rpn;
      s.activeEntry = nullptr;
      // A CC 38 after a new selection must not complete the CC 6 of the earlier one.
      s.dataMsbSeq.reset();
      return std::nullopt;
    case 99:
    case 98:
      (cc == 99 ? s.nrpnMsb : s.nrpnLsb) = v;
      s.active = Active::nrpn;
      s.activeEntry = nullptr;
      s.dataMsbSeq.reset();
      return std::nullopt;
    // Both bank controllers return here, so they never form a 14-bit pair; their values wait for a
    // Program Change in feed.
    case 0:
      s.bankMsb = v;
      return std::nullopt;
    case 32:
      s.bankLsb = v;
      return std::nullopt;
    default:
      break;
  }

  if (cc == 6 || cc == 38 || cc == 96 || cc == 97) {
    if (s.active == Active::none) return std::nullopt;
    const bool rpn = s.active == Active::rpn;
    const std::int16_t msb = rpn ? s.rpnMsb : s.nrpnMsb;
    const std::int16_t lsb = rpn ? s.rpnLsb : s.nrpnLsb;
    Result res;
    // A half that was never selected counts as 0: CC 100 = 1 alone selects RPN 1.
    res.reading.id =
        ParamId{port, channel, rpn ? ParamKind::rpn : ParamKind::nrpn,
                static_cast<std::uint16_t>(std::max<int>(msb, 0) * 128 + std::max<int>(lsb, 0))};
    // The active parameter's entry, looked up once per selection.
    if (!s.activeEntry) {
      // Looks up without creating, because a CC 38 refused below must not leave an empty entry in
      // ids().
      const auto it = latest_.find(res.reading.id);
      if (it != latest_.end()) s.activeEntry = &it->second;
    }
    const Latest* known = s.activeEntry;
    const auto entry = [&]() -> Latest& {
      if (!s.activeEntry) s.activeEntry = &slot(res.reading.id);
      return *s.activeEntry;
    };
    ParamValue& value = res.reading.value;
    if (cc == 6) {
      // The MSB; the LSB starts again from 0.
      value.value = static_cast<std::uint16_t>(v << 7);
      s.dataMsbSeq = seq;
      store(entry(), value, seq, false);
      return res;
    }
    if (cc == 38) {
      if (!known || !known->value.value) return std::nullopt;  // no MSB to complete
      // Keeps the MSB and replaces the old LSB: 1536 (12 * 128) with data 50 becomes 1586.
      value.value = static_cast<std::uint16_t>((*known->value.value & 0x3F80) | v);
      value.fine = true;
      // Empty for a second CC 38 without a new CC 6, which store then adds as a history entry of
      // its own.
      res.completes = s.dataMsbSeq;
      s.dataMsbSeq.reset();
      store(entry(), value, seq, res.completes.has_value());
      return res;
    }
    // Increment / decrement: the data byte is not a step size.
    value.step = cc == 96 ? ParamStep::increment : ParamStep::decrement;
    s.dataMsbSeq.reset();
    const std::uint16_t n = res.reading.id.number;
    // RPN 0 and 1 step by one LSB, RPN 2 to 4 by a whole MSB. For the others the step size is
    // unknown, so the stored value becomes none and a CC 38 is refused until the next CC 6.
    const int unit = !rpn || n > 4 ? 0 : (n <= 1 ? 1 : 128);
    if (unit != 0 && known && known->value.value) {
      // Stops at the ends of the 14-bit range: 16256 + 128 gives 16383.
      const int next = std::clamp(*known->value.value + (cc == 96 ? unit : -unit), 0, 16383);
      value.value = static_cast<std::uint16_t>(next);
      value.fine = unit == 1 || known->value.fine;
    }
    store(entry(), value, seq, false);
    return res;
  }

  // 14-bit controllers: CC 1-31 (not 6) with CC 33-63 (not 38).
  if (cc < 32) {
    const std::size_t i = cc;
    s.msb[i] = v;
    s.lsb[i] = kNone;
    // Until its LSB controller has been seen, this is taken as a plain 7-bit controller and gives
    // no reading; the MSB is still kept for an LSB to come.
    if (!(s.paired & (1u << i))) return std::nullopt;
    s.msbSeq[i] = seq;
    Result res;
    res.reading.id = ParamId{port, channel, ParamKind::cc14, cc};
    res.reading.value.value = static_cast<std::uint16_t>(v << 7);
    if (!s.pairEntry[i]) s.pairEntry[i] = &slot(res.reading.id);
    store(*s.pairEntry[i], res.reading.value, seq, false);
    return res;
  }
  const std::size_t i = cc - 32u;
  // An LSB says nothing without an MSB, and doesn't mark the controller as paired either.
  if (s.msb[i] == kNone) return std::nullopt;
  const bool wasPaired = (s.paired & (1u << i)) != 0;
  s.paired |= 1u << i;
  s.lsb[i] = v;
  Result res;
  res.reading.id = ParamId{port, channel, ParamKind::cc14, static_cast<std::uint16_t>(i)};
  // MSB 70 and LSB 40 give 8960 + 40 = 9000.
  res.reading.value.value = static_cast<std::uint16_t>((s.msb[i] << 7) | v);
  res.reading.value.fine = true;
  // The LSB that first makes the pair completes nothing, as its MSB gave no reading.
  if (wasPaired && s.msbSeq[i] != kNoSeq) res.completes = s.msbSeq[i];
  // Used up: another LSB after the same MSB is a new value, not a second completion.
  s.msbSeq[i] = kNoSeq;
  if (!s.pairEntry[i]) s.pairEntry[i] = &slot(res.reading.id);
  store(*s.pairEntry[i], res.reading.value, seq, res.completes.has_value());
  return res;
}

}  // namespace qvr::ui
