// A MIDIClient over an in-memory port and route table, so the controllers'
// cases (ports that come and go, refused routes, failing calls) are reachable
// without an engine. Every call yields to the main loop once before it
// answers, as engine calls do.
#pragma once

#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "app/core/async.h"
#include "app/core/midi_client.h"

namespace qvr::ui::testing {

// Tests fill the public fields directly and read the recorded calls afterwards. Each working call
// looks at the fields only after its yield, so a test can still change ports or failure switches
// while a call is waiting.
class FakeMidiClient : public MIDIClient {
 public:
  std::vector<PortInfo> inputs;
  std::vector<PortInfo> outputs;
  std::vector<RouteInfo> routes;
  // (source, target) pairs the engine refuses with "loop detected: ...".
  std::set<std::pair<std::string, std::string>> refused;
  // The three listing calls share this counter and use it up in the order they resume. With 2, the
  // first two listings throw and the third answers.
  int failListings = 0;  // the next n listing calls fail
  // Despite the name, this makes setRouteEnabled fail for enabling as well as for disabling.
  bool failDisable = false;
  std::string failPublish;         // non-empty: publishSource fails with this text
  std::string failUnpublish;       // non-empty: unpublishSource fails with this text
  // An entry is added before any failure check, so refused and failed attempts appear too.
  // Listings are not recorded.
  std::vector<std::string> calls;  // "addRoute a b", "setRouteEnabled r1 false", ...
  // Holds the sources that are published at the moment: a successful unpublish takes its id out
  // again.
  std::vector<PortId> published;
  int nextRoute = 1;
  int nextSource = 130;

  static PortInfo port(std::string id, std::string name) {
    return PortInfo{PortId{id}, name, false};
  }

  Task<std::vector<PortInfo>> listInputs() override {
    co_await yieldToMainLoop();
    if (failListings > 0) {
      --failListings;
      throw EngineError("listing failed");
    }
    co_return inputs;
  }
  Task<std::vector<PortInfo>> listOutputs() override {
    co_await yieldToMainLoop();
    if (failListings > 0) {
      --failListings;
      throw EngineError("listing failed");
    }
    co_return outputs;
  }
  Task<std::vector<RouteInfo>> listRoutes() override {
    co_await yieldToMainLoop();
    if (failListings > 0) {
      --failListings;
      throw EngineError("listing failed");
    }
    co_return routes;
  }
  Task<std::string> addRoute(PortId source, PortId target, std::vector<int> channels,
                             int transpose) override {
    co_await yieldToMainLoop();
    calls.push_back("addRoute " + source.value + " " + target.value);
    // The pair has a direction: refusing (a, b) still allows (b, a). A refused call throws before
    // nextRoute advances, so it uses up no route id.
    if (refused.count({source.value, target.value})) {
      throw EngineError("loop detected: " + target.value + " feeds " + source.value);
    }
    // A new route starts enabled. Nothing looks for an equal route, so adding the same pair twice
    // gives two routes, such as r1 and r2.
    RouteInfo r{"r" + std::to_string(nextRoute++), source, target, true, transpose, channels};
    routes.push_back(r);
    co_return r.id;
  }
  Task<void> setRouteEnabled(std::string id, bool enabled) override {
    co_await yieldToMainLoop();
    calls.push_back("setRouteEnabled " + id + (enabled ? " true" : " false"));
    // Thrown before the loop, so the route keeps its old state. An id that matches no route
    // changes nothing and raises no error.
    if (failDisable) throw EngineError("route busy");
    for (auto& r : routes) {
      if (r.id == id) r.enabled = enabled;
    }
  }
  Task<void> removeRoute(std::string id) override {
    co_await yieldToMainLoop();
    calls.push_back("removeRoute " + id);
    std::erase_if(routes, [&](const RouteInfo& r) { return r.id == id; });
  }
  Task<PortId> publishSource(std::string name) override {
    co_await yieldToMainLoop();
    calls.push_back("publishSource " + name);
    if (!failPublish.empty()) throw EngineError(failPublish);
    // The first id is "130:0", the next "131:0". The source is not added to inputs or outputs, so
    // a test that wants it listed must add it there.
    PortId id{std::to_string(nextSource++) + ":0"};
    published.push_back(id);
    co_return id;
  }
  Task<void> unpublishSource(PortId id) override {
    co_await yieldToMainLoop();
    calls.push_back("unpublishSource " + id.value);
    // On failure the id stays in published, as if the source were still there.
    if (!failUnpublish.empty()) throw EngineError(failUnpublish);
    std::erase(published, id);
  }

  // Not used by the controllers under test.
  Task<void> connectInput(PortId) override { return unused(); }
  Task<void> disconnectInput(PortId) override { return unused(); }
  Task<void> connectOutput(PortId) override { return unused(); }
  Task<void> disconnectOutput(PortId) override { return unused(); }
  Task<void> send(PortId, std::vector<int>) override { return unused(); }
  Task<std::int64_t> panic() override { return unusedValue<std::int64_t>(); }
  Task<std::vector<RecordedEvent>> lastEvents(std::int64_t) override {
    return unusedValue<std::vector<RecordedEvent>>();
  }
  Task<void> clearEvents() override { return unused(); }
  Task<EngineStats> stats() override { return unusedValue<EngineStats>(); }
  Task<std::vector<ActiveNote>> activeNotes() override {
    return unusedValue<std::vector<ActiveNote>>();
  }
  Task<LoopbackPair> createLoopback(std::string) override { return unusedValue<LoopbackPair>(); }
  Task<void> removeLoopback(PortId) override { return unused(); }
  Task<bool> supportsLoopback() override { return unusedValue<bool>(); }

 private:
  // The co_return after the throw is never reached, but it makes this function a coroutine. The
  // exception then goes to the task's promise instead of leaving the call directly.
  static Task<void> unused() {
    throw std::logic_error("not expected in this test");
    co_return;
  }
  // The same for calls with a result. T must be default constructible because the unreachable
  // co_return still has to compile.
  template <class T>
  static Task<T> unusedValue() {
    throw std::logic_error("not expected in this test");
    co_return T{};
  }
};

}  // namespace qvr::ui::testing
