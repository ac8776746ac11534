# Unit tests of the audio DSP path.
foreach(name level mono resampler mixer mixer_drift segmenter text_filters)
  velmira_test(NAME audio_${name}_test LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp
    LIBS velmira_audio_dsp velmira_test_support)
endforeach()
# Hours of simulated streams: the check itself is built for speed.
if(TARGET audio_mixer_drift_test)
  target_compile_options(audio_mixer_drift_test PRIVATE -O2)
endif()
