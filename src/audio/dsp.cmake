# Level, mono conversion, resampling, mixing, the utterance segmenter and the
# recognition text filters: pure logic, no device and no window.
add_library(velmira_audio_dsp STATIC
  ${CMAKE_CURRENT_LIST_DIR}/level.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mono.cpp
  ${CMAKE_CURRENT_LIST_DIR}/resampler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer.cpp
  ${CMAKE_CURRENT_LIST_DIR}/mixer_callbacks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/segmenter.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_filters.cpp
  ${CMAKE_CURRENT_LIST_DIR}/text_filters_unicode.cpp)
velmira_target(velmira_audio_dsp)
target_include_directories(velmira_audio_dsp PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(velmira_audio_dsp
  PUBLIC velmira_core velmira_platform nlohmann_json::nlohmann_json
  PRIVATE PkgConfig::ICU)
