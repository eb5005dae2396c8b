# Figures against a real sequencer, printed by a plain program (run it inside
# tools/vm/seqvm.sh); not a test.
add_executable(backend_seq_bench ${CMAKE_CURRENT_LIST_DIR}/seq_flood_bench.cpp)
target_link_libraries(backend_seq_bench PRIVATE qvr_backend Threads::Threads)

# The clock generator's jitter through 14:0 beside a minimal queue-scheduled
# generator (run it inside tools/vm/seqvm.sh); not a test.
add_executable(backend_clock_bench ${CMAKE_CURRENT_LIST_DIR}/clock_bench.cpp)
target_link_libraries(backend_clock_bench PRIVATE qvr_backend Threads::Threads)
