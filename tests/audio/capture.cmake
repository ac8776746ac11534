# Capture over a fake device layer, the pipeline with fake workers, and the
# PulseAudio layer against a daemon of the test's own.
velmira_test(NAME capture_test LABEL unit concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/capture_test.cpp
  LIBS velmira_capture velmira_test_support)
velmira_test(NAME pipeline_test LABEL unit concurrency
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_test.cpp
  LIBS velmira_capture velmira_test_support)
# Not under ThreadSanitizer: libpulse's own atomics are invisible to it.
velmira_test(NAME pulse_host_test LABEL integration
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pulse_host_test.cpp
  LIBS velmira_capture velmira_pulse_daemon)
# A restart of the real pipeline with the real recogniser.
if(TARGET velmira_whisper_fixtures)
  velmira_test(NAME pipeline_restart_test LABEL integration concurrency TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/pipeline_restart_test.cpp
    LIBS velmira_capture velmira_test_support)
  add_dependencies(pipeline_restart_test velmira_whisper_fixtures)
endif()
