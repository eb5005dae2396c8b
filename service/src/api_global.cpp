// The process-wide engine of qvr_core.so, on the ALSA backend.
#include <atomic>

#include "backend/src/alsa_backend.h"
#include "service/src/api.h"

namespace qvr::api {

namespace {
std::atomic<EngineService*> g_created{nullptr};
}  // namespace

EngineService& engine() {
  // Created once, also when several threads arrive together; never destroyed,
  // so late calls never see it gone.
  static EngineService* const instance = [] {
    auto* e = new EngineService(std::make_unique<AlsaBackend>());
    g_created.store(e);
    return e;
  }();
  return *instance;
}

void shutdown_engine() {
  if (EngineService* e = g_created.load()) e->shutdown();
}

}  // namespace qvr::api
