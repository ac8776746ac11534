# Unit tests of the audio DSP path.
foreach(name level mono resampler mixer segmenter text_filters)
  velmira_test(NAME audio_${name}_test LABEL unit
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp
    LIBS velmira_audio_dsp velmira_test_support)
endforeach()
