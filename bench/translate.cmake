# Marian translation on a full-size random int8 model: load time, median and
# minimum translate time back to back and after idleness, the share outside
# ONNX Runtime's Run, the distance to the memory-bandwidth floor.
set(_marian_full ${CMAKE_BINARY_DIR}/fixtures/marian-full)
add_custom_command(
  OUTPUT ${_marian_full}/opus-mt-en-zh/config.json
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_marian_full}
  COMMAND /usr/bin/python3 ${CMAKE_SOURCE_DIR}/scripts/fixtures/make_marian.py full ${_marian_full}
  DEPENDS ${CMAKE_SOURCE_DIR}/scripts/fixtures/make_marian.py ${CMAKE_SOURCE_DIR}/scripts/fixtures/make_tokenizers.py
  COMMENT "Generating the full-size synthetic Marian model"
  VERBATIM)
add_custom_target(velmira_marian_full_model DEPENDS ${_marian_full}/opus-mt-en-zh/config.json)

add_executable(translate_bench ${CMAKE_CURRENT_LIST_DIR}/translate_bench.cpp)
velmira_target(translate_bench)
target_link_libraries(translate_bench PRIVATE velmira_translate)
target_compile_definitions(translate_bench PRIVATE VELMIRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(translate_bench velmira_marian_full_model)
