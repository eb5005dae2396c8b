# Tests of the engine core (included from engine/CMakeLists.txt).
set(_qvr_engine_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)
qvr_add_gtest(qvr_engine_codec_test SOURCES ${_qvr_engine_tests}/codec_test.cpp LIBS qvr_engine)
qvr_add_gtest(qvr_engine_note_tracker_test SOURCES ${_qvr_engine_tests}/note_tracker_test.cpp LIBS qvr_engine)
qvr_add_gtest(qvr_engine_stats_test SOURCES ${_qvr_engine_tests}/stats_test.cpp LIBS qvr_engine)
qvr_add_gtest(qvr_engine_router_test SOURCES ${_qvr_engine_tests}/router_test.cpp LIBS qvr_engine)
qvr_add_gtest(qvr_engine_pipeline_test SOURCES ${_qvr_engine_tests}/pipeline_test.cpp LIBS qvr_engine)
# RingBuffer and IngestChannel without threads, with the capacity-0 death tests.
qvr_add_gtest(qvr_engine_ring_test SOURCES ${_qvr_engine_tests}/ring_test.cpp LIBS qvr_engine)
# IngestChannel with real producer and consumer threads.
qvr_add_gtest(qvr_ingest_channel_test SOURCES ${_qvr_engine_tests}/ingest_channel_test.cpp
  LIBS qvr_engine LABELS unit tsan)
# The loop check of connections made between any two ports.
qvr_add_gtest(qvr_engine_graph_loop_test SOURCES ${_qvr_engine_tests}/graph_loop_test.cpp LIBS qvr_engine)
