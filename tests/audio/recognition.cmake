# Speech recognition against real whisper.cpp with synthetic models that the
# project's generator writes into the build tree.
set(_whisper_fixture_dir ${CMAKE_BINARY_DIR}/fixtures/whisper)
set(_whisper_generator ${CMAKE_SOURCE_DIR}/scripts/fixtures/make_whisper.py)
set(_whisper_long_text "")
foreach(i RANGE 1 50)
  string(APPEND _whisper_long_text "w${i} ")
endforeach()
set(_whisper_fixture_files "")
# velmira_whisper_fixture(<name> <generator arguments>...) writes
# fixtures/whisper/whisper-<name>.bin.
function(velmira_whisper_fixture name)
  set(out ${_whisper_fixture_dir}/whisper-${name}.bin)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${_whisper_fixture_dir}
    COMMAND /usr/bin/python3 ${_whisper_generator} ${out} ${ARGN}
    DEPENDS ${_whisper_generator}
    COMMENT "Synthetic Whisper model ${name}"
    VERBATIM)
  set(_whisper_fixture_files ${_whisper_fixture_files} ${out} PARENT_SCOPE)
endfunction()
velmira_whisper_fixture(en-gated --gate --lang en --text "Hello world")
velmira_whisper_fixture(zh-gated --gate --lang zh --text "你好世界")
velmira_whisper_fixture(ja-latin --gate --lang ja --text "Hello world")
velmira_whisper_fixture(ru-text --lang en --text "Привет мир")
velmira_whisper_fixture(credits --lang en --text "Thanks for watching")
velmira_whisper_fixture(long --lang en --text "${_whisper_long_text}")
add_custom_target(velmira_whisper_fixtures DEPENDS ${_whisper_fixture_files})

velmira_test(NAME audio_script_checks_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/script_checks_test.cpp
  LIBS velmira_recognition)
velmira_test(NAME audio_whisper_settings_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/whisper_settings_test.cpp
  LIBS velmira_recognition)
foreach(name whisper_runner recogniser)
  velmira_test(NAME audio_${name}_test LABEL integration TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp
    LIBS velmira_recognition velmira_test_support)
  add_dependencies(audio_${name}_test velmira_whisper_fixtures)
endforeach()
