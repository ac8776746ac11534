# Recognition latency and idle cost with a base-sized synthetic Whisper model.
set(_bench_whisper_model ${CMAKE_BINARY_DIR}/fixtures/whisper/whisper-base-gated.bin)
add_custom_command(OUTPUT ${_bench_whisper_model}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${CMAKE_BINARY_DIR}/fixtures/whisper
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/fixtures/make_whisper.py ${_bench_whisper_model}
          --size base --gate --lang en --text "Hello world"
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/fixtures/make_whisper.py
  COMMENT "Base-sized synthetic Whisper model"
  VERBATIM)
add_custom_target(recognition_bench_model DEPENDS ${_bench_whisper_model})
add_executable(recognition_bench ${CMAKE_CURRENT_LIST_DIR}/recognition_bench.cpp)
velmira_target(recognition_bench)
target_link_libraries(recognition_bench PRIVATE velmira_recognition)
target_include_directories(recognition_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_compile_definitions(recognition_bench PRIVATE
  VELMIRA_BINARY_DIR="${CMAKE_BINARY_DIR}" VELMIRA_BENCH_MODEL="${_bench_whisper_model}")
add_dependencies(recognition_bench recognition_bench_model)
