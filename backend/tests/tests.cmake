# Backend tests: unit (no sequencer) and seq (real ALSA sequencer, in the VM rig).
qvr_add_gtest(backend_unit_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_unit_test.cpp
  LIBS qvr_backend
  LABELS unit)

# Talks to "Midi Through" 14:0 and to alsa-utils (aplaymidi, aseqdump, aconnect).
qvr_add_gtest(backend_seq_test
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/backend_seq_test.cpp
  LIBS qvr_backend
  LABELS seq
  TIMEOUT 600)
# Shares "Midi Through" and the sequencer's client list with every other seq
# test: never run beside another test.
set_tests_properties(backend_seq_test PROPERTIES RUN_SERIAL TRUE)
