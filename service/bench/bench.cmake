# Figures of qvr_core.so on the real sequencer; run inside the VM rig:
#   tools/vm/seqvm.sh build/service/qvr_engine_bench [samples]
add_executable(qvr_engine_bench ${CMAKE_CURRENT_SOURCE_DIR}/bench/engine_bench.cpp)
target_link_libraries(qvr_engine_bench PRIVATE qvr_service PkgConfig::ALSA ${CMAKE_DL_LIBS}
  Threads::Threads)
target_compile_definitions(qvr_engine_bench PRIVATE QVR_CORE_SO="$<TARGET_FILE:qvr_core>")
add_dependencies(qvr_engine_bench qvr_core)
