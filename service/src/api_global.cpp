// The process-wide engine of qvr_core.so, on the ALSA backend.
#include "backend/src/alsa_backend.h"
#include "service/src/api.h"

namespace qvr::api {

EngineService& engine() {
  // Created once, also when several threads arrive together; never destroyed,
  // so capture threads and late calls never see it gone.
  static EngineService* const instance = new EngineService(std::make_unique<AlsaBackend>());
  return *instance;
}

}  // namespace qvr::api
