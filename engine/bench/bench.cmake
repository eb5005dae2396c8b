# qvr_core_bench: Google Benchmark of the engine core beside ALSA's MIDI event
# coder (not a test; run build/engine/qvr_core_bench by hand).
add_executable(qvr_core_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/core_bench.cpp)
target_link_libraries(qvr_core_bench PRIVATE qvr_engine benchmark::benchmark PkgConfig::ALSA)
