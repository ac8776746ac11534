# Recognition latency and idle cost with a base-sized synthetic Whisper model
# (velmira_whisper_fixture comes from tests/audio/recognition.cmake).
set(_bench_whisper_models "")
velmira_whisper_fixture(_bench_whisper_models base-gated --size base --gate --lang en --text "Hello world")
add_custom_target(recognition_bench_model DEPENDS ${_bench_whisper_models})
add_executable(recognition_bench ${CMAKE_CURRENT_LIST_DIR}/recognition_bench.cpp)
velmira_target(recognition_bench)
target_link_libraries(recognition_bench PRIVATE velmira_recognition)
target_include_directories(recognition_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(recognition_bench PRIVATE
  VELMIRA_BINARY_DIR="${CMAKE_BINARY_DIR}" VELMIRA_BENCH_MODEL="${_bench_whisper_models}")
add_dependencies(recognition_bench recognition_bench_model)
