#include "app/features/timing/clock_analysis.h"

#include <algorithm>
#include <cmath>
#include <numeric>

namespace qvr::ui {

namespace {

constexpr double kNsPerMinute = 60e9;
constexpr double kClocksPerBeat = 24.0;

double roundTenth(double bpm) {
  return std::round(bpm * 10.0) / 10.0;
}

double median(std::vector<double> values) {
  const std::size_t mid = values.size() / 2;
  std::nth_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid), values.end());
  double m = values[mid];
  if (values.size() % 2 == 0) {
    const double below = *std::max_element(values.begin(), values.begin() + static_cast<std::ptrdiff_t>(mid));
    m = (m + below) / 2.0;
  }
  return m;
}

// The nearest-rank percentile (0 < p ≤ 100) of a non-empty list.
double percentile(std::vector<double> values, double p) {
  std::sort(values.begin(), values.end());
  const auto rank = static_cast<std::size_t>(std::ceil(p / 100.0 * static_cast<double>(values.size())));
  return values[std::clamp<std::size_t>(rank, 1, values.size()) - 1];
}

void pushBounded(std::deque<double>& list, double value, std::size_t limit) {
  list.push_back(value);
  while (list.size() > limit) list.pop_front();
}

std::vector<double> toMs(const std::deque<double>& ns) {
  std::vector<double> out;
  out.reserve(ns.size());
  for (double v : ns) out.push_back(v / 1e6);
  return out;
}

}  // namespace

Histogram scottHistogram(const std::vector<double>& values, int maxBins) {
  Histogram h;
  if (values.empty()) return h;
  const auto [lo, hi] = std::minmax_element(values.begin(), values.end());
  const double n = static_cast<double>(values.size());
  const double mean = std::accumulate(values.begin(), values.end(), 0.0) / n;
  double sq = 0.0;
  for (double v : values) sq += (v - mean) * (v - mean);
  const double sigma = values.size() > 1 ? std::sqrt(sq / (n - 1.0)) : 0.0;
  const double range = *hi - *lo;
  int bins = 1;
  if (range > 0.0 && sigma > 0.0) {
    const double width = 3.49 * sigma * std::pow(n, -1.0 / 3.0);
    bins = std::clamp(static_cast<int>(std::ceil(range / width)), 1, std::max(1, maxBins));
  }
  h.low = *lo;
  // A single value (or all equal) gets one bin of unit width around it.
  h.width = range > 0.0 ? range / bins : 1.0;
  if (range <= 0.0) h.low = *lo - 0.5;
  h.bins.assign(static_cast<std::size_t>(bins), 0);
  for (double v : values) {
    const double pos = (v - h.low) / h.width;
    if (pos < 0.0) {
      ++h.underflow;
    } else {
      // The maximum falls in the last bin, not past it.
      const auto i = std::min(static_cast<std::size_t>(pos), h.bins.size() - 1);
      if (pos > static_cast<double>(h.bins.size()) + 1e-9)
        ++h.overflow;
      else
        ++h.bins[i];
    }
  }
  return h;
}

std::string formatSongPosition(int sixteenths) {
  const int s = std::max(0, sixteenths);
  return std::to_string(s / 16 + 1) + ":" + std::to_string(s / 4 % 4 + 1) + ":" +
         std::to_string(s % 4 + 1);
}

void ClockMeter::restart() {
  lastClockNs_.reset();
  clocks_ = 0;
  tempo_.clear();
  jitter_.clear();
  recent_.clear();
  intervalSum_ = 0;
  intervals_ = 0;
  dropouts_ = 0;
  bursts_ = 0;
}

double ClockMeter::medianNs() const {
  return median(std::vector<double>(tempo_.begin(), tempo_.end()));
}

// The median of the last beat's intervals says where the tempo is now; the
// interval the tempo is read from is the mean of the last eight beats'
// intervals that lie within five robust deviations (1.4826 · MAD, at least
// 0.2 % of the median) of it. The median alone moves by a good part of a
// BPM on a jittered clock; the mean around it is steady, and leaves out
// the old tempo's intervals half a beat after a change as well as bursts
// and dropouts. Five deviations, not fewer: every interval left out breaks
// the sum's telescoping of the clocks' own times and moves the mean.
double ClockMeter::tempoIntervalNs() const {
  const double m = medianNs();
  std::vector<double> dev;
  dev.reserve(tempo_.size());
  for (double v : tempo_) dev.push_back(std::abs(v - m));
  const double band = std::max(5.0 * 1.4826 * median(std::move(dev)), 0.002 * m);
  double sum = 0.0;
  int n = 0;
  for (double v : recent_) {
    if (std::abs(v - m) > band) continue;
    sum += v;
    ++n;
  }
  return n > 0 ? sum / n : m;
}

void ClockMeter::clock(std::int64_t timeNs) {
  sawClock_ = true;
  if (lastClockNs_ && timeNs - *lastClockNs_ > kGapNs) restart();
  if (transport_ == Transport::playing && songPosition_) ++clocksSincePosition_;
  if (lastClockNs_) {
    const double interval = static_cast<double>(std::max<std::int64_t>(0, timeNs - *lastClockNs_));
    // An interval is judged against the median before it, once a few are known.
    bool regular = true;
    if (tempo_.size() >= 4) {
      const double m = medianNs();
      if (interval > 1.5 * m) {
        ++dropouts_;
        regular = false;
      } else if (interval < 0.5 * m) {
        ++bursts_;
        regular = false;
      }
    }
    pushBounded(tempo_, interval, kTempoWindow);
    pushBounded(recent_, interval, kRecent);
    if (regular) {
      pushBounded(jitter_, interval, kJitterWindow);
      intervalSum_ += static_cast<std::int64_t>(interval);
      ++intervals_;
    }
  }
  lastClockNs_ = timeNs;
  ++clocks_;
}

void ClockMeter::add(const RecordedEvent& event, std::int64_t timeNs) {
  if (event.raw.empty()) return;
  lastEventNs_ = std::max(lastEventNs_, timeNs);
  switch (event.raw[0] & 0xFF) {
    case 0xF8:
      clock(timeNs);
      break;
    case 0xFA:  // Start: the song from its beginning, a new measurement
      restart();
      transport_ = Transport::playing;
      songPosition_ = 0;
      clocksSincePosition_ = 0;
      break;
    case 0xFB:
      transport_ = Transport::playing;
      if (!songPosition_) {
        songPosition_ = 0;
        clocksSincePosition_ = 0;
      }
      break;
    case 0xFC:
      transport_ = Transport::stopped;
      break;
    case 0xF2:
      if (event.raw.size() >= 3) {
        songPosition_ = (event.raw[1] & 0x7F) | ((event.raw[2] & 0x7F) << 7);
        clocksSincePosition_ = 0;
      }
      break;
    default:
      break;
  }
}

ClockReport ClockMeter::report(std::optional<double> nominalBpm,
                               std::optional<std::int64_t> nowNs) const {
  ClockReport r;
  r.clocks = clocks_;
  r.intervals = intervals_ + dropouts_ + bursts_;
  r.dropouts = dropouts_;
  r.bursts = bursts_;
  r.transport = transport_;
  if (songPosition_) r.songPosition = *songPosition_ + clocksSincePosition_ / 6;
  r.recentMs = toMs(recent_);
  r.windowMs = toMs(jitter_);
  const std::int64_t now = nowNs.value_or(lastEventNs_);
  r.paused = lastClockNs_ && now - *lastClockNs_ > kGapNs;
  if (tempo_.empty() || r.paused) return r;

  r.tempoBpm = roundTenth(kNsPerMinute / (kClocksPerBeat * tempoIntervalNs()));
  if (tempo_.size() >= kTempoWindow) {
    const double beat = std::accumulate(tempo_.begin(), tempo_.end(), 0.0);
    if (beat > 0.0) r.lastBeatBpm = roundTenth(kNsPerMinute / beat);
  }
  r.nominalBpm = nominalBpm ? *nominalBpm : *r.tempoBpm;
  if (*r.nominalBpm <= 0.0) return r;
  const double nominalNs = kNsPerMinute / (kClocksPerBeat * *r.nominalBpm);

  if (!jitter_.empty()) {
    const double n = static_cast<double>(jitter_.size());
    const double mean = std::accumulate(jitter_.begin(), jitter_.end(), 0.0) / n;
    double sq = 0.0;
    std::vector<double> dev;
    dev.reserve(jitter_.size());
    for (double v : jitter_) {
      sq += (v - mean) * (v - mean);
      dev.push_back(std::abs(v - mean));
    }
    const auto [lo, hi] = std::minmax_element(jitter_.begin(), jitter_.end());
    r.sigmaMs = (jitter_.size() > 1 ? std::sqrt(sq / (n - 1.0)) : 0.0) / 1e6;
    r.p99Ms = percentile(std::move(dev), 99.0) / 1e6;
    r.peakToPeakMs = (*hi - *lo) / 1e6;
    const double nominalMs = nominalNs / 1e6;
    r.sigmaPercent = *r.sigmaMs / nominalMs * 100.0;
    r.p99Percent = *r.p99Ms / nominalMs * 100.0;
    r.peakToPeakPercent = *r.peakToPeakMs / nominalMs * 100.0;
  }
  if (intervals_ > 0 && intervalSum_ > 0) {
    const double meanNs = static_cast<double>(intervalSum_) / intervals_;
    r.driftPpm = (nominalNs / meanNs - 1.0) * 1e6;
  }
  return r;
}

void ClockAnalyser::add(const RecordedEvent& event) {
  if (!event.destination.empty() || !event.timeNs || event.raw.empty()) return;
  const int status = event.raw[0] & 0xFF;
  if (status != 0xF8 && status != 0xFA && status != 0xFB && status != 0xFC && status != 0xF2) return;
  meters_[event.source].add(event, *event.timeNs);
}

std::vector<std::string> ClockAnalyser::ports() const {
  std::vector<std::string> out;
  for (const auto& [port, meter] : meters_)
    if (meter.hasClock()) out.push_back(port);
  return out;
}

std::optional<ClockReport> ClockAnalyser::report(const std::string& port,
                                                 std::optional<double> nominalBpm,
                                                 std::optional<std::int64_t> nowNs) const {
  auto it = meters_.find(port);
  if (it == meters_.end()) return std::nullopt;
  ClockReport r = it->second.report(nominalBpm, nowNs);
  r.port = port;
  return r;
}

}  // namespace qvr::ui
