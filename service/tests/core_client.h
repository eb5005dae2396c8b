// Drives qvr_core.so the way the UI does: dlopen by path, look up the entry
// points, check the hash, store a post function, then one request per call
// with its own reply port. Shared by the .so tests and the benchmarks.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <map>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "service/include/qvr_core_api.h"
#include "service/src/wire.h"

namespace qvr::testing {

class CoreClient {
 public:
  using Bytes = std::vector<uint8_t>;

  struct Api {
    decltype(&engine_dispatch) dispatch = nullptr;
    decltype(&engine_buffer_new) buffer_new = nullptr;
    decltype(&engine_buffer_resize) buffer_resize = nullptr;
    decltype(&engine_buffer_free) buffer_free = nullptr;
    decltype(&engine_api_hash) api_hash = nullptr;
    decltype(&engine_store_post) store_post = nullptr;
    decltype(&engine_init_runtime) init_runtime = nullptr;
    decltype(&engine_shutdown_callback) shutdown_callback = nullptr;
  };

  // Loads the library and performs the handshake; throws with a message on
  // any failure.
  explicit CoreClient(const char* path) {
    handle_ = ::dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (!handle_) throw std::runtime_error(std::string("dlopen failed: ") + ::dlerror());
    api_.dispatch = sym<decltype(api_.dispatch)>("engine_dispatch");
    api_.buffer_new = sym<decltype(api_.buffer_new)>("engine_buffer_new");
    api_.buffer_resize = sym<decltype(api_.buffer_resize)>("engine_buffer_resize");
    api_.buffer_free = sym<decltype(api_.buffer_free)>("engine_buffer_free");
    api_.api_hash = sym<decltype(api_.api_hash)>("engine_api_hash");
    api_.store_post = sym<decltype(api_.store_post)>("engine_store_post");
    api_.init_runtime = sym<decltype(api_.init_runtime)>("engine_init_runtime");
    api_.shutdown_callback = sym<decltype(api_.shutdown_callback)>("engine_shutdown_callback");
    if (api_.api_hash() != QVR_ENGINE_API_HASH) {
      throw std::runtime_error("engine API hash " + std::to_string(api_.api_hash()) +
                               " differs from " + std::to_string(QVR_ENGINE_API_HASH));
    }
    instance_ = this;
    api_.store_post(&CoreClient::post);
    if (api_.init_runtime(nullptr) != 0) throw std::runtime_error("engine_init_runtime failed");
    shutdown_ = api_.shutdown_callback();
  }
  // The library is never unloaded (as in the UI).
  ~CoreClient() { instance_ = nullptr; }

  const Api& api() const { return api_; }
  qvr_shutdown_fn shutdown() const { return shutdown_; }
  void restore_post() { api_.store_post(&CoreClient::post); }

  // Dispatches `op` with `request` (written into an engine buffer grown
  // through engine_buffer_resize) and returns the reply port.
  int64_t send(int32_t op, const Bytes& request) {
    const int64_t port = next_port_.fetch_add(1);
    int32_t capacity = 8;
    uint8_t* buffer = api_.buffer_new(capacity);
    while (static_cast<size_t>(capacity) < request.size()) {
      buffer = api_.buffer_resize(buffer, capacity, capacity * 2);
      capacity *= 2;
    }
    if (!request.empty()) std::memcpy(buffer, request.data(), request.size());
    api_.dispatch(op, port, buffer, capacity, static_cast<int32_t>(request.size()));
    return port;
  }

  // Waits for the reply to `port` (empty after `timeout`).
  Bytes wait(int64_t port, std::chrono::milliseconds timeout = std::chrono::seconds(20)) {
    std::unique_lock<std::mutex> lock(mutex_);
    cv_.wait_for(lock, timeout, [&] { return replies_.contains(port); });
    auto it = replies_.find(port);
    if (it == replies_.end()) return {};
    Bytes out = std::move(it->second);
    replies_.erase(it);
    return out;
  }

  Bytes call(int32_t op, const Bytes& request = {}) { return wait(send(op, request)); }

  int posts() const { return posts_.load(); }

 private:
  template <class F>
  F sym(const char* name) {
    void* p = ::dlsym(handle_, name);
    if (!p) throw std::runtime_error(std::string("missing export ") + name);
    return reinterpret_cast<F>(p);
  }

  static bool post(int64_t port, const uint8_t* message, int64_t length) {
    CoreClient* self = instance_;
    if (!self) return false;
    {
      std::lock_guard<std::mutex> lock(self->mutex_);
      self->replies_[port] = Bytes(message, message + length);
    }
    self->posts_.fetch_add(1);
    self->cv_.notify_all();
    return true;
  }

  static inline std::atomic<CoreClient*> instance_{nullptr};
  void* handle_ = nullptr;
  Api api_;
  qvr_shutdown_fn shutdown_ = nullptr;
  std::atomic<int64_t> next_port_{1};
  std::atomic<int> posts_{0};
  std::mutex mutex_;
  std::condition_variable cv_;
  std::map<int64_t, Bytes> replies_;
};

inline std::vector<uint8_t> str_request(const std::string& s) {
  wire::Writer w;
  w.str(s);
  return w.take();
}

}  // namespace qvr::testing
