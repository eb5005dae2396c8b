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
qvr_add_gtest(qvr_service_api_test
  SOURCES ${CMAKE_CURRENT_SOURCE_DIR}/tests/api_test.cpp
  LIBS qvr_service
  LABELS unit tsan)
