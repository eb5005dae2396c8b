# qvr_app_services: event texts, capture files, saved routes, virtual source,
# support report and desktop services of the UI core.

# Build settings of the support report and the About tab.
set(QVR_SUPPORT_EMAIL "support@midivelmora.example" CACHE STRING
    "Support e-mail address used by the help and support-report mail links")
set(QVR_MAKER_URL "https://midivelmora.example/" CACHE STRING "The maker's web address")
set(QVR_PRIVACY_URL "https://midivelmora.example/privacy" CACHE STRING
    "The maker's privacy-policy page")

set(_qvr_services_dir ${CMAKE_CURRENT_SOURCE_DIR})

add_library(qvr_app_services STATIC
  ${_qvr_services_dir}/midi_access.cpp
  ${_qvr_services_dir}/shortcuts.cpp
  ${_qvr_services_dir}/saved_routes.cpp
  ${_qvr_services_dir}/port_timeline.cpp
  ${_qvr_services_dir}/virtual_source.cpp
  ${_qvr_services_dir}/support_report.cpp
  ${_qvr_services_dir}/sequencer_graph.cpp
  ${_qvr_services_dir}/desktop_services.cpp
)
target_link_libraries(qvr_app_services PUBLIC
  qvr_app_text qvr_app_core PkgConfig::GTKMM nlohmann_json::nlohmann_json fmt::fmt-header-only)
target_compile_definitions(qvr_app_services PRIVATE
  "QVR_SUPPORT_EMAIL=\"${QVR_SUPPORT_EMAIL}\""
  "QVR_MAKER_URL=\"${QVR_MAKER_URL}\""
  "QVR_PRIVACY_URL=\"${QVR_PRIVACY_URL}\"")

set(_qvr_services_tests ${_qvr_services_dir}/tests/services)

qvr_add_gtest(qvr_app_services_unit_test
  SOURCES
    ${_qvr_services_tests}/midi_display_test.cpp
    ${_qvr_services_tests}/midi_params_test.cpp
    ${_qvr_services_tests}/midi_log_test.cpp
    ${_qvr_services_tests}/midi_access_test.cpp
    ${_qvr_services_tests}/saved_routes_test.cpp
    ${_qvr_services_tests}/port_timeline_test.cpp
    ${_qvr_services_tests}/virtual_source_test.cpp
    ${_qvr_services_tests}/support_report_test.cpp
    ${_qvr_services_tests}/sequencer_graph_test.cpp
    ${_qvr_services_tests}/desktop_services_test.cpp
  LIBS qvr_app_services qvr_test_fakes
  LABELS unit)

# Opening links through the desktop's default handler (needs X: Xvfb).
qvr_add_gtest(qvr_app_services_ui_test
  SOURCES ${_qvr_services_tests}/url_launcher_ui_test.cpp ${_qvr_services_tests}/shortcuts_ui_test.cpp
  LIBS qvr_app_services
  LABELS ui
  ENV NO_AT_BRIDGE=1)

# The real file choosers under X (a program of its own: the link tests give
# GIO a desktop without icons).
qvr_add_gtest(qvr_file_dialog_ui_test
  SOURCES ${_qvr_services_tests}/file_dialog_ui_test.cpp
  LIBS qvr_app_services
  LABELS ui
  ENV NO_AT_BRIDGE=1)

# The capture-file reader against arbitrary input. Built from the reader's own
# sources so that the fuzz build needs no GTK.
qvr_add_fuzzer(qvr_midi_log_fuzz
  SOURCES
    ${_qvr_services_tests}/midi_log_fuzz.cpp
    ${_qvr_services_dir}/midi_log.cpp
    ${_qvr_services_dir}/midi_display.cpp
  LIBS nlohmann_json::nlohmann_json fmt::fmt-header-only
  CORPUS ${_qvr_services_tests}/fuzz_corpus/midi_log)

# Saved routes against the real engine library and a real sequencer: run
# inside the VM rig (tools/vm/seqvm.sh). Loads qvr_core.so by file name.
if(TARGET qvr_core)
  qvr_add_gtest(qvr_app_services_seq_test
    SOURCES ${_qvr_services_tests}/saved_routes_seq_test.cpp
    LIBS qvr_app_services
    LABELS seq
    ENV "LD_LIBRARY_PATH=$<TARGET_FILE_DIR:qvr_core>")
  add_dependencies(qvr_app_services_seq_test qvr_core)
endif()
