# Damaged model files against the real whisper.cpp, ONNX Runtime and
# tokenizer loads, each case in a child process of its own.
velmira_test(NAME bad_model_files_integration_test LABEL integration TIMEOUT 600
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/bad_model_files_test.cpp
          ${CMAKE_SOURCE_DIR}/tests/translate/ort_leak_suppression.cpp
  LIBS velmira_recognition velmira_translate velmira_test_support)
add_dependencies(bad_model_files_integration_test velmira_whisper_fixtures velmira_marian_fixtures)
