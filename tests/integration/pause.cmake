# The pause command with the real pipeline: a PulseAudio daemon of the
# test's own and an energy-gated speech model.
velmira_test(NAME audio_pause_integration_test LABEL integration TIMEOUT 300
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/pause_test.cpp
  LIBS velmira_commands velmira_pulse_daemon velmira_test_support)
add_dependencies(audio_pause_integration_test velmira_whisper_fixtures)
