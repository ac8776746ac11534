# Benchmarks with a base-sized synthetic Whisper model
# (velmira_whisper_fixture comes from tests/audio/recognition.cmake):
# recognition latency and idle cost, and memory across pipeline restarts.
set(_bench_whisper_models "")
velmira_whisper_fixture(_bench_whisper_models base-gated --size base --gate --lang en --text "Hello world")
add_custom_target(recognition_bench_model DEPENDS ${_bench_whisper_models})
function(velmira_whisper_bench name library)
  add_executable(${name} ${CMAKE_CURRENT_LIST_DIR}/${name}.cpp)
  velmira_target(${name})
  target_link_libraries(${name} PRIVATE ${library})
  target_include_directories(${name} PRIVATE ${CMAKE_SOURCE_DIR})
  target_compile_definitions(${name} PRIVATE
    VELMIRA_BINARY_DIR="${CMAKE_BINARY_DIR}" VELMIRA_BENCH_MODEL="${_bench_whisper_models}")
  add_dependencies(${name} recognition_bench_model)
endfunction()
velmira_whisper_bench(recognition_bench velmira_recognition)
velmira_whisper_bench(restart_memory_bench velmira_capture)
