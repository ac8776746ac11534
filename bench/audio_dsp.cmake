# Real-time factor of the capture-side conversion and the segmenter, and the
# mixer's output rate on "auto" (arrival patterns from the tests' support).
find_package(benchmark REQUIRED)
add_executable(audio_dsp_bench ${CMAKE_CURRENT_LIST_DIR}/audio_dsp_bench.cpp)
velmira_target(audio_dsp_bench)
target_include_directories(audio_dsp_bench PRIVATE ${CMAKE_SOURCE_DIR})
target_link_libraries(audio_dsp_bench PRIVATE velmira_audio_dsp benchmark::benchmark)
