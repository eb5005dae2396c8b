// The sends of one panel, made in the order the panel asked for them.
//
// Calls through the engine protocol may complete in any order, so a Note Off
// started right after its Note On could overtake it. A SendQueue starts each
// send only after the previous one has completed: a FIFO chain of coroutines
// that never blocks the UI (send() returns at once).
//
// The queue is shared: the coroutine working through it holds it too, so the
// sends already asked for go out even when their panel is destroyed
// meanwhile (as long as the client lives). An owner that goes away together
// with the client calls flush(), which hands every waiting send to the client
// at once and ends the queue.
//
// A failed send is logged under the queue's tag and reported through
// signalFailed() (panels show it to the user).
#pragma once

#include <sigc++/signal.h>

#include <deque>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/base/async.h"
#include "app/core/app_log.h"
#include "app/core/midi_client.h"
#include "app/core/midi_display.h"

namespace qvr::ui {

class SendQueue : public std::enable_shared_from_this<SendQueue> {
 public:
  // `tag` is the log tag of failures ("keyboard", "sender").
  static std::shared_ptr<SendQueue> create(MIDIClient& client, std::string tag) {
    return std::shared_ptr<SendQueue>(new SendQueue(client, std::move(tag)));
  }

  SendQueue(const SendQueue&) = delete;
  SendQueue& operator=(const SendQueue&) = delete;

  // Called once a send has completed (true) or failed (false).
  using Done = std::function<void(bool)>;

  // Queues one send; it starts once every earlier send has completed.
  // `done` runs when it completed or failed (not for sends that flush()
  // hands over, nor after flush()). Does nothing after flush().
  void send(PortId id, std::vector<int> bytes, Done done = {}) {
    if (flushed_) return;
    waiting_.push_back(Item{std::move(id), std::move(bytes), std::move(done)});
    if (!running_) {
      running_ = true;
      detach(run(shared_from_this()));
    }
  }

  // Starts every waiting send now, one after the other without waiting for
  // their replies, and ends the queue (later sends are dropped). For owners
  // that go away together with the client: the waiting sends must reach the
  // engine before the client is gone.
  void flush() {
    if (flushed_) return;
    flushed_ = true;
    auto waiting = std::move(waiting_);
    waiting_.clear();
    for (auto& item : waiting) detach(sendLogged(client_, std::move(item), tag_));
  }

  // Nothing waiting and nothing under way.
  bool idle() const { return !running_ && waiting_.empty(); }
  bool flushed() const { return flushed_; }

  // The text of every failed send (the failure's own text), after it was
  // logged.
  sigc::signal<void(std::string)>& signalFailed() { return failed_; }

 private:
  struct Item {
    PortId id;
    std::vector<int> bytes;
    Done done;
  };

  SendQueue(MIDIClient& client, std::string tag) : client_(client), tag_(std::move(tag)) {}

  static std::string describe(const Item& item) {
    std::vector<int> low;
    low.reserve(item.bytes.size());
    for (int b : item.bytes) low.push_back(b & 0xff);
    return hexBytes(low) + " to " + item.id.value;
  }

  static void logFailure(const std::string& tag, const Item& item, const std::string& text) {
    AppLog::instance().error(tag, "send " + describe(item) + " failed: " + text);
  }

  // One send outside the chain (flush): logged on failure, nobody waits.
  static Task<void> sendLogged(MIDIClient& client, Item item, std::string tag) {
    try {
      co_await client.send(item.id, item.bytes);
    } catch (const std::exception& e) {
      logFailure(tag, item, e.what());
    } catch (...) {
      logFailure(tag, item, "unknown failure");
    }
  }

  static Task<void> run(std::shared_ptr<SendQueue> self) {
    while (!self->waiting_.empty() && !self->flushed_) {
      Item item = std::move(self->waiting_.front());
      self->waiting_.pop_front();
      std::string failure;
      try {
        co_await self->client_.send(item.id, item.bytes);
      } catch (const std::exception& e) {
        failure = e.what();
        if (failure.empty()) failure = "unknown failure";
      } catch (...) {
        failure = "unknown failure";
      }
      if (!failure.empty()) {
        logFailure(self->tag_, item, failure);
        self->failed_.emit(failure);
      }
      if (item.done && !self->flushed_) item.done(failure.empty());
    }
    self->running_ = false;
  }

  MIDIClient& client_;
  std::string tag_;
  std::deque<Item> waiting_;
  bool running_ = false;
  bool flushed_ = false;
  sigc::signal<void(std::string)> failed_;
};

}  // namespace qvr::ui
