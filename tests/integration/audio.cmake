# Speech played into a PulseAudio daemon of the test's own reaches the chunk
# channel through the real capture streams and pipeline. Not under
# ThreadSanitizer: libpulse's own atomics are invisible to it.
velmira_test(NAME audio_capture_integration_test LABEL integration TIMEOUT 180
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/audio_capture_test.cpp
  LIBS velmira_capture velmira_pulse_daemon velmira_test_support)
# A speech model fetched by download_model from a local hub is what the
# recogniser of the restarted pipeline uses for words played into the
# virtual microphone (XDG folders, no APPDATA).
velmira_test(NAME downloaded_model_integration_test LABEL integration TIMEOUT 240
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/downloaded_model_test.cpp
  LIBS velmira_commands velmira_pulse_daemon velmira_https_test_server velmira_test_support)
add_dependencies(downloaded_model_integration_test velmira_whisper_fixtures)
