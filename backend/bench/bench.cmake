# Figures against a real sequencer, printed by a plain program (run it inside
# tools/vm/seqvm.sh); not a test.
add_executable(backend_seq_bench ${CMAKE_CURRENT_LIST_DIR}/seq_flood_bench.cpp)
target_link_libraries(backend_seq_bench PRIVATE qvr_backend Threads::Threads)
