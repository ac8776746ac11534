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
