# Tests of inference, the model cache, Marian decoding, routing and the
# dispatcher, on synthetic models generated into the build tree.
set(_marian_dir ${CMAKE_BINARY_DIR}/fixtures/marian)
set(_fixture_scripts ${CMAKE_SOURCE_DIR}/scripts/fixtures)
add_custom_command(
  OUTPUT ${_marian_dir}/vocab.json
  COMMAND ${CMAKE_COMMAND} -E rm -rf ${_marian_dir}
  COMMAND /usr/bin/python3 ${_fixture_scripts}/make_marian.py small ${_marian_dir}
  DEPENDS ${_fixture_scripts}/make_marian.py ${_fixture_scripts}/make_tokenizers.py
  COMMENT "Generating synthetic Marian models"
  VERBATIM)
add_custom_target(velmira_marian_fixtures DEPENDS ${_marian_dir}/vocab.json)

foreach(t session_settings marian marian_fixture model_cache output_cleanup routing dispatcher)
  # Not in the ThreadSanitizer run: ONNX Runtime's own thread pool is not
  # instrumented, and its condition-variable waits read as false reports.
  velmira_test(NAME translate_${t}_test LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${t}_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ort_leak_suppression.cpp
    LIBS velmira_translate velmira_test_support)
  add_dependencies(translate_${t}_test velmira_marian_fixtures)
endforeach()

# manual_translate as the command table answers it.
if(TARGET velmira_commands)
  velmira_test(NAME translate_manual_translate_test LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/manual_translate_test.cpp ${CMAKE_CURRENT_LIST_DIR}/ort_leak_suppression.cpp
    LIBS velmira_commands velmira_translate)
  add_dependencies(translate_manual_translate_test velmira_marian_fixtures)
endif()

# Waiting for the model downloads translate starts, against a local hub.
velmira_test(NAME translate_background_downloads_test LABEL integration concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/background_downloads_test.cpp
  LIBS velmira_translate velmira_test_support velmira_https_test_server)
add_dependencies(translate_background_downloads_test velmira_marian_fixtures)
