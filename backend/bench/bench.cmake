# Figures against a real sequencer, printed by a plain program (run it inside
# tools/vm/seqvm.sh); not a test.
add_executable(backend_seq_bench ${CMAKE_CURRENT_LIST_DIR}/seq_flood_bench.cpp)
target_link_libraries(backend_seq_bench PRIVATE qvr_backend Threads::Threads)

# The clock generator's jitter through 14:0 beside a minimal queue-scheduled
# generator (run it inside tools/vm/seqvm.sh); not a test.
add_executable(backend_clock_bench ${CMAKE_CURRENT_LIST_DIR}/clock_bench.cpp)
target_link_libraries(backend_clock_bench PRIVATE qvr_backend Threads::Threads)

# Round-trip latency of the engine's prober through 14:0 and a loopback pair
# beside the minimal C prober min_prober, in the same boot (run it inside
# tools/vm/seqvm.sh); not a test.
add_executable(min_prober ${CMAKE_CURRENT_LIST_DIR}/min_prober.c)
target_link_libraries(min_prober PRIVATE PkgConfig::ALSA)
add_executable(backend_latency_bench ${CMAKE_CURRENT_LIST_DIR}/latency_bench.cpp)
target_link_libraries(backend_latency_bench PRIVATE qvr_backend Threads::Threads)
add_dependencies(backend_latency_bench min_prober)
