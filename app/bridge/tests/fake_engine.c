/* A stand-in engine library for the handshake failures that the real
 * qvr_core.so cannot produce: a different API hash (FAKE_HASH) or a missing
 * export (FAKE_WITHOUT_STORE_POST). It answers no calls. */
#define QVR_CORE_BUILDING 1
#include "service/include/qvr_core_api.h"

#include <stdlib.h>

void engine_dispatch(int32_t op, int64_t reply_port, uint8_t *buffer, int32_t capacity,
                     int32_t length) {
  (void)op;
  (void)reply_port;
  (void)capacity;
  (void)length;
  free(buffer);
}

uint8_t *engine_buffer_new(int32_t length) {
  return length > 0 ? calloc((size_t)length, 1) : NULL;
}

uint8_t *engine_buffer_resize(uint8_t *buffer, int32_t old_length, int32_t new_length) {
  (void)old_length;
  return realloc(buffer, (size_t)new_length);
}

int32_t engine_api_hash(void) { return FAKE_HASH; }

#ifndef FAKE_WITHOUT_STORE_POST
void engine_store_post(qvr_post_fn post) { (void)post; }
#endif

int64_t engine_init_runtime(void *runtime_data) {
  (void)runtime_data;
  return 0;
}

static void fake_shutdown(void) {}

qvr_shutdown_fn engine_shutdown_callback(void) { return &fake_shutdown; }
