# Test and fuzz helpers shared by every part of the tree.
#
# Labels: unit (no display, no sequencer), ui (real GTK under Xvfb),
# seq (real ALSA sequencer, run inside the VM rig), tsan (threaded tests that
# the ThreadSanitizer build runs). A test may carry several labels.

# qvr_add_gtest(<name> SOURCES <files...> [LIBS <targets...>] [LABELS <labels...>]
#               [TIMEOUT <seconds>] [ENV <VAR=value...>])
# Builds one GoogleTest executable and registers it as one CTest test.
function(qvr_add_gtest name)
  cmake_parse_arguments(ARG "" "TIMEOUT" "SOURCES;LIBS;LABELS;ENV" ${ARGN})
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  if(NOT ARG_LABELS)
    set(ARG_LABELS unit)
  endif()
  if(NOT ARG_TIMEOUT)
    set(ARG_TIMEOUT 300)
  endif()
  set_tests_properties(${name} PROPERTIES LABELS "${ARG_LABELS}" TIMEOUT ${ARG_TIMEOUT})
  # qvr_tests_<label> builds just the tests of one label (the sanitizer builds use it).
  foreach(label IN LISTS ARG_LABELS)
    if(NOT TARGET qvr_tests_${label})
      add_custom_target(qvr_tests_${label})
    endif()
    add_dependencies(qvr_tests_${label} ${name})
  endforeach()
  if(ARG_ENV)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT "${ARG_ENV}")
  endif()
endfunction()

# qvr_add_fuzzer(<name> SOURCES <files...> [LIBS <targets...>] CORPUS <dir>)
# The source defines LLVMFuzzerTestOneInput. With clang the target is a real
# libFuzzer binary (<name>); with any compiler a replay test <name>-replay runs
# every file of the corpus directory through the same entry point (label unit).
function(qvr_add_fuzzer name)
  cmake_parse_arguments(ARG "" "CORPUS" "SOURCES;LIBS" ${ARGN})
  if(CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    add_executable(${name} ${ARG_SOURCES})
    target_compile_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
    target_link_libraries(${name} PRIVATE ${ARG_LIBS})
    if(NOT TARGET qvr_fuzzers)
      add_custom_target(qvr_fuzzers)
    endif()
    add_dependencies(qvr_fuzzers ${name})
    set_property(GLOBAL APPEND PROPERTY QVR_FUZZERS "${name}|${CMAKE_CURRENT_BINARY_DIR}/${name}|${ARG_CORPUS}")
  endif()
  add_executable(${name}-replay ${ARG_SOURCES} ${PROJECT_SOURCE_DIR}/tests/support/fuzz_replay_main.cpp)
  target_link_libraries(${name}-replay PRIVATE ${ARG_LIBS})
  add_test(NAME ${name}-replay COMMAND ${name}-replay ${ARG_CORPUS})
  set_tests_properties(${name}-replay PROPERTIES LABELS unit TIMEOUT 300)
  if(NOT TARGET qvr_tests_unit)
    add_custom_target(qvr_tests_unit)
  endif()
  add_dependencies(qvr_tests_unit ${name}-replay)
endfunction()
