// The one way anything a UI object starts ends with it.
//
// Every widget or controller that starts timers, idles, signal connections or
// coroutines holds one Lifetime member, declared last so that it ends first
// when the owner is destroyed (before the other members and before the base
// widget tears down):
//
//   lifetime_.every(200ms, [this] { poll(); return true; });  // periodic timer
//   lifetime_.after(300ms, [this] { sendOff(); });           // one-shot timer
//   lifetime_.idle([this] { relayout(); });                  // one-shot idle
//   lifetime_.connect(ticker.signalChanged(), [this](int) { reload(); });
//   lifetime_.hold(widget.signal_clicked().connect(...));    // any connection
//
//   Task<void> Panel::reload() {
//     AliveToken alive = lifetime_.token();
//     auto ports = co_await client.listInputs();
//     if (!alive) co_return;                                 // owner gone
//     ...
//   }
//
// When the lifetime ends (end() or destruction) every connection it holds is
// disconnected and every AliveToken handed out reads false. Widgets own only
// what they start: signals of their own child widgets die with those widgets
// and need no holding. The two binders that attach behaviour to any widget
// from outside, onThemeChanged() and localize(), tie it to that widget's own
// life the same way (its sigc::trackable side).
#pragma once

#include <glibmm/main.h>
#include <sigc++/sigc++.h>

#include <chrono>
#include <functional>
#include <memory>
#include <utility>
#include <vector>

namespace qvr::ui {

class AliveToken;

class Lifetime {
 public:
  Lifetime() : flag_(std::make_shared<char>(0)) {}
  Lifetime(const Lifetime&) = delete;
  Lifetime& operator=(const Lifetime&) = delete;
  ~Lifetime() { end(); }

  // A weak view for coroutines: reads false once the lifetime ended.
  AliveToken token() const;
  bool ended() const { return !flag_; }

  // Keeps `connection` until the lifetime ends, then disconnects it. A
  // connection held after the end is disconnected at once.
  sigc::connection hold(sigc::connection connection) {
    if (!flag_) {
      connection.disconnect();
      return connection;
    }
    // Connections that ended by themselves (one-shot timers) are dropped
    // now and then so a long-lived owner does not collect them.
    if (held_.size() >= pruneAt_) {
      std::erase_if(held_, [](const sigc::connection& c) { return !c.connected(); });
      pruneAt_ = held_.size() * 2 + 16;
    }
    held_.push_back(connection);
    return connection;
  }

  // Connects `fn` to `signal` for as long as the lifetime lasts.
  template <class Signal, class Fn>
  sigc::connection connect(Signal& signal, Fn fn) {
    return hold(signal.connect(std::move(fn)));
  }

  // A periodic timer: runs `fn` every `period` while it returns true.
  sigc::connection every(std::chrono::milliseconds period, std::function<bool()> fn,
                         int priority = Glib::PRIORITY_DEFAULT) {
    return hold(Glib::signal_timeout().connect(std::move(fn), toMs(period), priority));
  }

  // A one-shot timer.
  sigc::connection after(std::chrono::milliseconds delay, std::function<void()> fn,
                         int priority = Glib::PRIORITY_DEFAULT) {
    return hold(Glib::signal_timeout().connect(
        [fn = std::move(fn)] {
          fn();
          return false;
        },
        toMs(delay), priority));
  }

  // Runs `fn` once when the main loop is next idle.
  sigc::connection idle(std::function<void()> fn, int priority = Glib::PRIORITY_DEFAULT_IDLE) {
    return hold(Glib::signal_idle().connect(
        [fn = std::move(fn)] {
          fn();
          return false;
        },
        priority));
  }

  // Disconnects everything held and marks every token gone. Idempotent.
  void end() {
    flag_.reset();
    auto held = std::move(held_);
    held_.clear();
    for (auto& c : held) c.disconnect();
  }

 private:
  static unsigned toMs(std::chrono::milliseconds d) {
    const auto ms = d.count();
    return ms <= 0 ? 0u : ms > 0x7fffffff ? 0x7fffffffu : static_cast<unsigned>(ms);
  }

  std::shared_ptr<char> flag_;
  std::vector<sigc::connection> held_;
  std::size_t pruneAt_ = 16;
};

// A weak view of a Lifetime; cheap to copy into coroutines.
class AliveToken {
 public:
  AliveToken() = default;
  bool alive() const noexcept { return !flag_.expired(); }
  explicit operator bool() const noexcept { return alive(); }

 private:
  friend class Lifetime;
  explicit AliveToken(std::weak_ptr<char> flag) : flag_(std::move(flag)) {}
  std::weak_ptr<char> flag_;
};

inline AliveToken Lifetime::token() const {
  return AliveToken(flag_);
}

}  // namespace qvr::ui
