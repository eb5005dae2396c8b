# qvr_app_text: the texts of MIDI events (labels, details, hex, times), the
# Monitor's search over them, the capture files (.midilog, CSV, JSON Lines,
# text lines, Standard MIDI File) and the files written while events arrive.
# No GTK: the UI module and the command-line recorder link the same code, so
# both write the same texts. GLib only for lower-casing letters of any script.
pkg_check_modules(GLIB REQUIRED IMPORTED_TARGET glib-2.0)

add_library(qvr_app_text STATIC
  ${CMAKE_CURRENT_LIST_DIR}/midi_display.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_params.cpp
  ${CMAKE_CURRENT_LIST_DIR}/midi_log.cpp
  ${CMAKE_CURRENT_LIST_DIR}/event_search.cpp
  ${CMAKE_CURRENT_LIST_DIR}/smf_export.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_stream.cpp
)
target_link_libraries(qvr_app_text PUBLIC qvr_model PkgConfig::GLIB nlohmann_json::nlohmann_json fmt::fmt-header-only)

if(BUILD_TESTING)
  qvr_add_gtest(qvr_app_text_unit_test
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/tests/capture_stream_test.cpp
    LIBS qvr_app_text
    LABELS unit)
endif()
