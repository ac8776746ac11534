# Speech recognition against real whisper.cpp with synthetic models that the
# project's generator writes into the build tree.
set(_whisper_long_text "")
foreach(i RANGE 1 50)
  string(APPEND _whisper_long_text "w${i} ")
endforeach()
set(_whisper_fixture_files "")
# velmira_whisper_fixture(<list> <name> <generator arguments>...) adds the
# rule that writes <build>/fixtures/whisper/whisper-<name>.bin and appends
# the file to <list>. A custom target of the same directory must depend on
# the file (a name must be made in one directory only).
function(velmira_whisper_fixture list name)
  set(dir ${CMAKE_BINARY_DIR}/fixtures/whisper)
  set(generator ${CMAKE_SOURCE_DIR}/scripts/fixtures/make_whisper.py)
  set(out ${dir}/whisper-${name}.bin)
  add_custom_command(OUTPUT ${out}
    COMMAND ${CMAKE_COMMAND} -E make_directory ${dir}
    COMMAND /usr/bin/python3 ${generator} ${out} ${ARGN}
    DEPENDS ${generator}
    COMMENT "Synthetic Whisper model ${name}"
    VERBATIM)
  set(${list} ${${list}} ${out} PARENT_SCOPE)
endfunction()
velmira_whisper_fixture(_whisper_fixture_files en-gated --gate --lang en --text "Hello world")
velmira_whisper_fixture(_whisper_fixture_files zh-gated --gate --lang zh --text "你好世界")
velmira_whisper_fixture(_whisper_fixture_files ja-latin --gate --lang ja --text "Hello world")
velmira_whisper_fixture(_whisper_fixture_files ru-text --lang en --text "Привет мир")
velmira_whisper_fixture(_whisper_fixture_files credits --lang en --text "Thanks for watching")
velmira_whisper_fixture(_whisper_fixture_files long --lang en --text "${_whisper_long_text}")
# At the real base size a run costs what a real one does: more than a third
# of a short utterance's length, which holds previews back.
velmira_whisper_fixture(_whisper_fixture_files en-gated-base --size base --gate --lang en --text "Hello world")
add_custom_target(velmira_whisper_fixtures DEPENDS ${_whisper_fixture_files})

velmira_test(NAME audio_script_checks_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/script_checks_test.cpp
  LIBS velmira_recognition)
# A program that starts as the application does and reports the OpenMP
# runtime's wait settings.
add_executable(speech_thread_waiting_probe ${CMAKE_CURRENT_LIST_DIR}/speech_thread_waiting_probe.cpp)
velmira_target(speech_thread_waiting_probe)
target_link_libraries(speech_thread_waiting_probe PRIVATE velmira_recognition)
velmira_test(NAME audio_speech_thread_waiting_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/speech_thread_waiting_test.cpp
  LIBS velmira_recognition)
target_compile_definitions(audio_speech_thread_waiting_test PRIVATE
  VELMIRA_WAIT_PROBE="$<TARGET_FILE:speech_thread_waiting_probe>")
add_dependencies(audio_speech_thread_waiting_test speech_thread_waiting_probe)
velmira_test(NAME audio_whisper_settings_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/whisper_settings_test.cpp
  LIBS velmira_recognition)
foreach(name whisper_runner recogniser speech_backend)
  set(labels integration)
  if(name STREQUAL "recogniser")
    list(APPEND labels concurrency)  # the worker thread and its channels
  endif()
  velmira_test(NAME audio_${name}_test LABEL ${labels} TIMEOUT 300
    SOURCES ${CMAKE_CURRENT_LIST_DIR}/${name}_test.cpp
    LIBS velmira_recognition velmira_test_support)
  add_dependencies(audio_${name}_test velmira_whisper_fixtures)
endforeach()
