# libFuzzer target of the MIDI decoder (included from engine/CMakeLists.txt);
# its kept corpus is replayed as the unit test qvr_decode_fuzz-replay.
qvr_add_fuzzer(qvr_decode_fuzz
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/decode_fuzz.cpp
  LIBS qvr_engine
  CORPUS ${CMAKE_CURRENT_SOURCE_DIR}/fuzz/corpus/decode)
