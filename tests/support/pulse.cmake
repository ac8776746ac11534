# A PulseAudio daemon of the test's own, and playback into it; a socket that
# stands for a server that hangs; a source filled until it refuses streams.
add_library(velmira_pulse_daemon STATIC
  ${CMAKE_CURRENT_LIST_DIR}/pulse_daemon.cpp
  ${CMAKE_CURRENT_LIST_DIR}/pulse_source_filler.cpp
  ${CMAKE_CURRENT_LIST_DIR}/silent_socket_server.cpp)
velmira_target(velmira_pulse_daemon)
target_include_directories(velmira_pulse_daemon PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velmira_pulse_daemon PUBLIC velmira_platform fmt::fmt PkgConfig::PULSE)
