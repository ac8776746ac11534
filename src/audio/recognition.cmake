# Speech recognition: the Whisper runner and its settings, the script checks,
# the recogniser worker and the compute back end's start-up set-up.
add_library(velmira_recognition STATIC
  ${CMAKE_CURRENT_LIST_DIR}/script_checks.cpp
  ${CMAKE_CURRENT_LIST_DIR}/whisper_settings.cpp
  ${CMAKE_CURRENT_LIST_DIR}/whisper_runner.cpp
  ${CMAKE_CURRENT_LIST_DIR}/recogniser.cpp
  ${CMAKE_CURRENT_LIST_DIR}/speech_model_report.cpp
  ${CMAKE_CURRENT_LIST_DIR}/speech_backend.cpp)
velmira_target(velmira_recognition)
target_include_directories(velmira_recognition PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(velmira_recognition
  PUBLIC velmira_audio_dsp velmira_models velmira_languages velmira_core velmira_platform whisper
  PRIVATE fmt::fmt nlohmann_json::nlohmann_json PkgConfig::ICU)
