# Speech played into a PulseAudio daemon of the test's own reaches the chunk
# channel through the real capture streams and pipeline. Not under
# ThreadSanitizer: libpulse's own atomics are invisible to it.
velmira_test(NAME audio_capture_integration_test LABEL integration TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_capture_test.cpp
  LIBS velmira_capture velmira_pulse_daemon velmira_test_support)
