# Service tests: the engine log, the call protocol, the facade on an in-memory
# backend (unit); qvr_core.so driven through its C entry points (unit + tsan,
# and against the real sequencer in the VM rig: seq).
qvr_add_gtest(qvr_service_logging_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/logging_test.cpp
  LIBS qvr_service
  LABELS unit)
qvr_add_gtest(qvr_service_protocol_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/protocol_test.cpp
  LIBS qvr_service
  LABELS unit tsan)
qvr_add_gtest(qvr_service_event_history_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/event_history_test.cpp
  LIBS qvr_service
  LABELS unit)
qvr_add_gtest(qvr_service_api_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/api_test.cpp
  LIBS qvr_service
  LABELS unit tsan)

# qvr_core.so through dlopen: the same program runs without a sequencer (unit,
# tsan) and in the VM rig with input 14:0 connected (seq).
qvr_add_gtest(qvr_core_so_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/core_so_test.cpp
  LIBS qvr_service ${CMAKE_DL_LIBS}
  LABELS unit tsan
  ENV XDG_STATE_HOME=${CMAKE_CURRENT_BINARY_DIR}/test-state)
target_compile_definitions(qvr_core_so_test PRIVATE QVR_CORE_SO="$<TARGET_FILE:qvr_core>")
add_dependencies(qvr_core_so_test qvr_core)
qvr_add_gtest(qvr_core_so_seq_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/core_so_test.cpp
  LIBS qvr_service ${CMAKE_DL_LIBS}
  LABELS seq
  ENV QVR_EXPECT_SEQUENCER=1 XDG_STATE_HOME=${CMAKE_CURRENT_BINARY_DIR}/test-state)
target_compile_definitions(qvr_core_so_seq_test PRIVATE QVR_CORE_SO="$<TARGET_FILE:qvr_core>")
add_dependencies(qvr_core_so_seq_test qvr_core)
qvr_add_gtest(qvr_core_seq_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/seq_core_test.cpp
  LIBS qvr_service ${CMAKE_DL_LIBS}
  LABELS seq
  ENV XDG_STATE_HOME=${CMAKE_CURRENT_BINARY_DIR}/test-state)
target_compile_definitions(qvr_core_seq_test PRIVATE QVR_CORE_SO="$<TARGET_FILE:qvr_core>")
add_dependencies(qvr_core_seq_test qvr_core)

# The capture path on the real sequencer, facade and ALSA backend in one
# process (VM rig).
qvr_add_gtest(qvr_seq_capture_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/seq_capture_test.cpp
  LIBS qvr_service qvr_backend
  LABELS seq
  TIMEOUT 600)
set_tests_properties(qvr_seq_capture_test PROPERTIES RUN_SERIAL TRUE)
qvr_add_gtest(qvr_service_graph_api_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/graph_api_test.cpp
  LIBS qvr_service
  LABELS unit)
