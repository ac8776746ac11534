# Tokenizer throughput on the tricky-line corpus, ours beside the reference's.
add_executable(tokenizer_bench
  "${CMAKE_CURRENT_LIST_DIR}/tokenizer_bench.cpp"
  "${CMAKE_SOURCE_DIR}/tests/tokenizer/reference_runner.cpp")
velmira_target(tokenizer_bench)
target_include_directories(tokenizer_bench PRIVATE "${CMAKE_SOURCE_DIR}/tests/tokenizer")
target_link_libraries(tokenizer_bench PRIVATE velmira_tokenizer benchmark::benchmark)
target_compile_definitions(tokenizer_bench PRIVATE
  VELMIRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELMIRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
add_dependencies(tokenizer_bench velmira_tokenizer_test_data)
