# Tests of the engine client, the asynchronous model, preferences and the
# application log. Included from app/core/CMakeLists.txt.
set(_core_tests ${CMAKE_CURRENT_SOURCE_DIR}/tests)

qvr_add_gtest(qvr_app_core_async_test
  SOURCES ${_core_tests}/async_test.cpp
  LIBS qvr_app_core
  LABELS unit)

qvr_add_gtest(qvr_app_core_preferences_test
  SOURCES ${_core_tests}/preferences_test.cpp
  LIBS qvr_app_core
  LABELS unit)

qvr_add_gtest(qvr_app_core_preferences_controller_test
  SOURCES ${_core_tests}/preferences_controller_test.cpp
  LIBS qvr_app_core
  LABELS unit)

qvr_add_fuzzer(qvr_app_core_prefs_fuzz
  SOURCES ${_core_tests}/prefs_fuzz.cpp
  LIBS qvr_app_core
  CORPUS ${_core_tests}/prefs_corpus)

# These load the real qvr_core.so by file name, as the bundle does.
if(TARGET qvr_core)
  qvr_add_gtest(qvr_app_core_app_log_test
    SOURCES ${_core_tests}/app_log_test.cpp
    LIBS qvr_app_core
    LABELS unit
    ENV "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:qvr_core>")
  add_dependencies(qvr_app_core_app_log_test qvr_core)

  qvr_add_gtest(qvr_app_core_engine_client_test
    SOURCES ${_core_tests}/engine_client_test.cpp
    LIBS qvr_app_core
    LABELS unit
    ENV "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:qvr_core>")
  add_dependencies(qvr_app_core_engine_client_test qvr_core)

  # A real sequencer: run inside the VM rig (tools/vm/seqvm.sh).
  qvr_add_gtest(qvr_app_core_engine_client_seq_test
    SOURCES ${_core_tests}/engine_client_seq_test.cpp
    LIBS qvr_app_core
    LABELS seq
    ENV "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:qvr_core>")
  add_dependencies(qvr_app_core_engine_client_seq_test qvr_core)
endif()
