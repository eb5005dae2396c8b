#include "app/bridge/engine_library.h"

#include <dlfcn.h>
#include <unistd.h>
#include <fmt/format.h>

#include <atomic>
#include <coroutine>
#include <cstdint>
#include <cstdlib>
#include <unordered_map>
#include <utility>

namespace qvr::ui {

namespace {

// A call waiting for its reply. Lives in the waiting coroutine's frame.
struct PendingCall {
  std::coroutine_handle<> waiter;
  std::vector<std::uint8_t> reply;
};

// Reply port -> waiting call. Touched only on the main thread: calls register
// there, and replies are delivered from the main loop.
std::unordered_map<std::int64_t, PendingCall*>& pendingTable() {
  static auto* table = new std::unordered_map<std::int64_t, PendingCall*>();
  return *table;
}

std::atomic<std::int64_t> nextReplyPort{1};

void deliverReply(std::int64_t port, std::vector<std::uint8_t> reply) {
  auto& table = pendingTable();
  auto it = table.find(port);
  if (it == table.end()) return;  // nobody waits on this port (any more)
  PendingCall* call = it->second;
  table.erase(it);  // the port is closed once its one reply arrived
  call->reply = std::move(reply);
  call->waiter.resume();
}

// The post function given to the engine. Runs on an engine worker thread: it
// copies the message and queues its delivery on the GLib main loop. The
// delivery is always queued as a main-loop source, never run inline, so the
// waiting coroutine resumes on the UI thread even while the main context
// happens to be unowned (where g_main_context_invoke would call back on the
// worker thread itself).
bool postReply(std::int64_t port, const std::uint8_t* message, std::int64_t length) {
  if (length < 0 || (length > 0 && message == nullptr)) return false;
  std::vector<std::uint8_t> copy(message, message + length);
  detail::postToMainLoop(
      [port, reply = std::move(copy)]() mutable { deliverReply(port, std::move(reply)); });
  return true;
}

struct ReplyAwaiter {
  decltype(&engine_dispatch) dispatch;
  std::int32_t operation;
  wire::RequestWriter::Released request;
  std::int64_t port = 0;
  PendingCall call{};

  bool await_ready() const noexcept { return false; }
  void await_suspend(std::coroutine_handle<> waiter) {
    call.waiter = waiter;
    port = nextReplyPort.fetch_add(1, std::memory_order_relaxed);
    pendingTable().emplace(port, &call);
    // The buffer belongs to the engine from here on.
    dispatch(operation, port, request.buffer, request.capacity, request.length);
  }
  void await_resume() const noexcept {}
};

// The path dlopen is given for `file`. A bare file name is taken from beside
// the module this code is linked into when it is there: with the sanitizers
// dlopen is intercepted, and the lookup then no longer follows this module's
// own run path.
std::string besideThisModule(const std::string& file) {
  if (file.find('/') != std::string::npos) return file;
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&besideThisModule), &info) == 0 || !info.dli_fname)
    return file;
  const std::string self = info.dli_fname;
  const auto slash = self.rfind('/');
  if (slash == std::string::npos) return file;
  std::string candidate = self.substr(0, slash + 1) + file;
  return ::access(candidate.c_str(), F_OK) == 0 ? candidate : file;
}

template <class Fn>
Fn lookup(void* handle, const char* file, const char* symbol) {
  dlerror();
  void* address = dlsym(handle, symbol);
  const char* failure = dlerror();
  if (failure != nullptr || address == nullptr) {
    throw EngineLoadError(fmt::format("the engine library {} does not export {}{}{}", file, symbol,
                                      failure ? ": " : "", failure ? failure : ""));
  }
  return reinterpret_cast<Fn>(address);
}

}  // namespace

EngineLibrary& EngineLibrary::instance() {
  // Deliberately leaked: the library is never unloaded, and replies may still
  // be delivered while static objects are destroyed at exit.
  static auto* library = new EngineLibrary();
  return *library;
}

EngineLibrary::~EngineLibrary() {
  shutdown();
}

void EngineLibrary::init(const Options& options) {
  if (ready_) throw StateError("the engine library is already initialized");
  if (initStarted_)
    throw StateError("the engine library was shut down; it cannot be initialized again");

  const char* file = options.file.c_str();
  dlerror();
  void* handle = dlopen(besideThisModule(options.file).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* failure = dlerror();
    throw EngineLoadError(fmt::format("cannot load the engine library {}: {}", file,
                                      failure ? failure : "unknown error"));
  }

  Exports found;
  try {
    found.dispatch = lookup<decltype(found.dispatch)>(handle, file, "engine_dispatch");
    found.bufferNew = lookup<decltype(found.bufferNew)>(handle, file, "engine_buffer_new");
    found.bufferResize = lookup<decltype(found.bufferResize)>(handle, file, "engine_buffer_resize");
    found.apiHash = lookup<decltype(found.apiHash)>(handle, file, "engine_api_hash");
    found.storePost = lookup<decltype(found.storePost)>(handle, file, "engine_store_post");
    found.initRuntime = lookup<decltype(found.initRuntime)>(handle, file, "engine_init_runtime");
    found.shutdownCallback =
        lookup<decltype(found.shutdownCallback)>(handle, file, "engine_shutdown_callback");
  } catch (...) {
    dlclose(handle);
    throw;
  }
  // Optional: lets a request that is never dispatched give its buffer back.
  dlerror();
  bufferFree_ = reinterpret_cast<decltype(bufferFree_)>(dlsym(handle, "engine_buffer_free"));

  const std::int32_t libraryHash = found.apiHash();
  if (libraryHash != QVR_ENGINE_API_HASH) {
    dlclose(handle);
    throw EngineLoadError(fmt::format(
        "engine API mismatch: the engine library {} has API hash {} (0x{:08x}) but this UI "
        "expects {} (0x{:08x}); the UI and the engine library were built from different versions",
        file, libraryHash, static_cast<std::uint32_t>(libraryHash), QVR_ENGINE_API_HASH,
        static_cast<std::uint32_t>(QVR_ENGINE_API_HASH)));
  }

  // Needed from this version on, so asked for once the versions agree.
  try {
    found.noticeFd = lookup<decltype(found.noticeFd)>(handle, file, "engine_notice_fd");
  } catch (...) {
    dlclose(handle);
    throw;
  }
  found.storePost(&postReply);
  const std::int64_t status = found.initRuntime(nullptr);
  if (status != 0) {
    throw EngineLoadError(
        fmt::format("the engine library {} refused the runtime binding (status {})", file, status));
  }
  shutdownCallback_ = found.shutdownCallback();
  exports_ = found;
  initStarted_ = true;
  ready_ = true;
  // The process-wide library's context ends with the process; replies that
  // are still under way then are discarded by the engine.
  if (this == &instance()) std::atexit([] { instance().shutdown(); });
}

void EngineLibrary::shutdown() {
  ready_ = false;
  if (auto callback = std::exchange(shutdownCallback_, nullptr)) callback();
}

wire::RequestWriter EngineLibrary::newRequest() const {
  if (!ready_) throw StateError("the engine library is not initialized");
  return wire::RequestWriter(
      wire::BufferOps{exports_.bufferNew, exports_.bufferResize, bufferFree_});
}

Task<std::vector<std::uint8_t>> EngineLibrary::call(std::int32_t operation,
                                                    wire::RequestWriter request) {
  if (!ready_) throw StateError("the engine library is not initialized");
  ReplyAwaiter awaiter{exports_.dispatch, operation, request.release()};
  co_await awaiter;
  co_return std::move(awaiter.call.reply);
}

int EngineLibrary::noticeFd() const {
  if (!ready_ || exports_.noticeFd == nullptr) return -1;
  return exports_.noticeFd();
}

std::size_t EngineLibrary::pendingCalls() {
  return pendingTable().size();
}

}  // namespace qvr::ui
