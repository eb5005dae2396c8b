# libFuzzer target over the engine's request decoding and operations (with
# clang), and the replay of its kept corpus as a unit test (any compiler).
qvr_add_fuzzer(qvr_dispatch_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/dispatch_fuzz.cpp
  LIBS qvr_service
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/dispatch)
