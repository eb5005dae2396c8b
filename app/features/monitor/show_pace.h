// When the Monitor shows what its polls fetched.
//
// A poll runs when the engine says something is new, at most once a display
// frame. While traffic is light (up to 2 000 events a second), what a poll
// fetched is shown at once, so a row is on screen within a frame of its
// event. Beyond that it is shown at most twice a second: then every row on
// screen is a new one at each step anyway, and drawing the list, the status
// line and the live views every frame would be most of the application's
// work.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <utility>

namespace qvr::ui {

class ShowPace {
 public:
  using Clock = std::chrono::steady_clock;
  // Heavy traffic: more events than this fetched within the last second.
  static constexpr std::size_t kHeavyPerSecond = 2000;
  // The shortest time between two steps shown under heavy traffic.
  static constexpr std::chrono::milliseconds kHeavyPeriod{500};

  // A poll fetched `events` events at `now`.
  void fetched(std::size_t events, Clock::time_point now) {
    forget(now);
    if (events > 0) recent_.emplace_back(now, events);
  }

  // Whether more than kHeavyPerSecond events were fetched in the second up
  // to `now`.
  bool heavy(Clock::time_point now) const {
    std::size_t sum = 0;
    for (const auto& [at, n] : recent_)
      if (now - at < std::chrono::seconds(1)) sum += n;
    return sum > kHeavyPerSecond;
  }

  // How long what was fetched waits before it is shown; zero: show it now.
  std::chrono::milliseconds wait(Clock::time_point now) const {
    if (!lastShown_ || !heavy(now)) return std::chrono::milliseconds(0);
    const auto due = *lastShown_ + kHeavyPeriod;
    if (due <= now) return std::chrono::milliseconds(0);
    // Rounded up: a timer that fires on the millisecond before would find
    // the step still not due.
    return std::chrono::ceil<std::chrono::milliseconds>(due - now);
  }

  // What was fetched was shown at `now`.
  void shown(Clock::time_point now) { lastShown_ = now; }

 private:
  void forget(Clock::time_point now) {
    while (!recent_.empty() && now - recent_.front().first >= std::chrono::seconds(1))
      recent_.pop_front();
  }

  std::deque<std::pair<Clock::time_point, std::size_t>> recent_;  // fetches of the last second
  std::optional<Clock::time_point> lastShown_;
};

}  // namespace qvr::ui
