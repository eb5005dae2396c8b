// Loading qvr_core.so and the call mechanics of the engine protocol: the
// start-up handshake, reply ports and the post function that hands a reply
// from an engine worker thread to the GLib main loop.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/bridge/wire.h"
#include "app/base/async.h"
#include "service/include/qvr_core_api.h"

namespace qvr::ui {

// The engine library could not be loaded or does not belong to this UI build.
class EngineLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class EngineLibrary {
 public:
  struct Options {
    // Passed to the dynamic loader as it stands: a bare file name is found
    // through the module's RUNPATH (lib/ of the bundle) or LD_LIBRARY_PATH; a
    // path containing "/" is opened directly.
    std::string file = "qvr_core.so";
  };

  // The process-wide library used by the application. Never destroyed.
  static EngineLibrary& instance();

  EngineLibrary() = default;
  EngineLibrary(const EngineLibrary&) = delete;
  EngineLibrary& operator=(const EngineLibrary&) = delete;
  // Runs the engine's shutdown callback (replies to this context are then
  // dropped once no context is left). The library stays loaded.
  ~EngineLibrary();

  // Loads the library and performs the handshake. Throws EngineLoadError when
  // the file cannot be loaded, an export is missing, the API hash differs or
  // the runtime binding fails; StateError when already initialised.
  void init(const Options& options);
  void init() { init(Options{}); }

  bool ready() const { return ready_; }

  // Runs the shutdown callback now (idempotent). The process-wide library
  // runs it at exit by itself; calls made afterwards fail with StateError.
  void shutdown();

  // A writer for a request whose buffer comes from the engine's allocator.
  // Throws StateError before init.
  wire::RequestWriter newRequest() const;

  // Dispatches one request and resumes with the whole reply (status byte
  // first). Must be called on the main thread. Fails with StateError before
  // init.
  Task<std::vector<std::uint8_t>> call(std::int32_t operation, wire::RequestWriter request);

  // The engine's notice descriptor (the engine owns it), or -1 before init or
  // when the engine has none.
  int noticeFd() const;

  // Number of calls still waiting for their reply (all libraries together).
  static std::size_t pendingCalls();

 private:
  struct Exports {
    decltype(&engine_dispatch) dispatch = nullptr;
    decltype(&engine_buffer_new) bufferNew = nullptr;
    decltype(&engine_buffer_resize) bufferResize = nullptr;
    decltype(&engine_api_hash) apiHash = nullptr;
    decltype(&engine_store_post) storePost = nullptr;
    decltype(&engine_init_runtime) initRuntime = nullptr;
    decltype(&engine_shutdown_callback) shutdownCallback = nullptr;
    decltype(&engine_notice_fd) noticeFd = nullptr;
  };

  Exports exports_;
  decltype(&engine_buffer_free) bufferFree_ = nullptr;
  qvr_shutdown_fn shutdownCallback_ = nullptr;
  bool ready_ = false;
  bool initStarted_ = false;
};

}  // namespace qvr::ui
