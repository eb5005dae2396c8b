// The exported C entry points of qvr_core.so. Compiled into the shared
// library only; everything else in it stays hidden.
#include "service/include/qvr_core_api.h"
#include "service/src/api.h"
#include "service/src/dispatch.h"

static_assert(QVR_CORE_BUILDING, "entry.cpp must be built with QVR_CORE_BUILDING");

extern "C" {

// The engine is passed as a function, not as a reference, so it is first created inside dispatch,
// where a failure becomes a fault reply. The pool is started here by the first call.
void engine_dispatch(int32_t op, int64_t reply_port, uint8_t* buffer, int32_t capacity,
                     int32_t length) {
  qvr::dispatch::dispatch(op, reply_port, buffer, capacity, length, &qvr::api::engine,
                          qvr::dispatch::pool());
}

uint8_t* engine_buffer_new(int32_t length) {
  return qvr::dispatch::buffer_new(length);
}

uint8_t* engine_buffer_resize(uint8_t* buffer, int32_t old_length, int32_t new_length) {
  return qvr::dispatch::buffer_resize(buffer, old_length, new_length);
}

void engine_buffer_free(uint8_t* buffer, int32_t length) {
  qvr::dispatch::buffer_free(buffer, length);
}

// A compile-time constant, so asking for it starts neither the engine nor the pool.
int32_t engine_api_hash(void) {
  return QVR_ENGINE_API_HASH;
}

void engine_store_post(qvr_post_fn post) {
  qvr::dispatch::store_post(post);
}

int64_t engine_init_runtime(void* runtime_data) {
  return qvr::dispatch::init_runtime(runtime_data);
}

qvr_shutdown_fn engine_shutdown_callback(void) {
  // Set before the context is counted, so the last context cannot end without the hook in place.
  // Setting it again for later contexts changes nothing.
  qvr::dispatch::set_last_context_hook(&qvr::api::shutdown_engine);
  return qvr::dispatch::shutdown_callback();
}

// May be the call that creates the engine. Exceptions are stopped here because they must not cross
// into a C caller.
int32_t engine_notice_fd(void) {
  try {
    return qvr::api::engine().notice_fd();
  } catch (...) {
    return -1;  // the engine could not be created
  }
}

}  // extern "C"
