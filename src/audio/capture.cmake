# Capture streams over PulseAudio and the capture pipeline.
add_library(velmira_capture STATIC
  ${CMAKE_CURRENT_LIST_DIR}/capture.cpp
  ${CMAKE_CURRENT_LIST_DIR}/capture_stop.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pipeline_thread.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse_connection.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse_host.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse_stream.cpp)
velmira_target(velmira_capture)
target_include_directories(velmira_capture PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(velmira_capture
  PUBLIC velmira_audio_dsp velmira_core velmira_platform fmt::fmt Threads::Threads
  PRIVATE PkgConfig::PULSE)
# The pipeline runs the real recogniser and dispatcher when they are built;
# without them it drops what would have gone to them.
if(TARGET velmira_recognition AND EXISTS "${CMAKE_CURRENT_LIST_DIR}/recogniser.hpp")
  target_link_libraries(velmira_capture PUBLIC velmira_recognition)
  target_compile_definitions(velmira_capture PRIVATE VELMIRA_HAVE_RECOGNISER=1)
endif()
if(TARGET velmira_translate AND EXISTS "${CMAKE_SOURCE_DIR}/src/translate/dispatcher.hpp")
  target_link_libraries(velmira_capture PUBLIC velmira_translate)
  target_compile_definitions(velmira_capture PRIVATE VELMIRA_HAVE_DISPATCHER=1)
endif()
