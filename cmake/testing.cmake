find_package(GTest REQUIRED)
include(GoogleTest)

# velmira_test(NAME <name> LABEL <unit|integration|e2e> [concurrency] SOURCES ... LIBS ...)
# The extra label "concurrency" also runs the test under ThreadSanitizer
# (select with ctest -L, which matches a regular expression).
# One executable per test file; gtest_discover_tests runs every test case in a
# process of its own, so once-set process-wide values start fresh each time.
function(velmira_test)
  cmake_parse_arguments(T "" "NAME;TIMEOUT" "LABEL;SOURCES;LIBS" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  if(NOT T_TIMEOUT)
    set(T_TIMEOUT 120)
  endif()
  # A test whose file is not written yet is skipped while developing (others
  # share the tree); in CI it is an error.
  foreach(src IN LISTS T_SOURCES)
    if(NOT IS_ABSOLUTE "${src}")
      set(src "${CMAKE_CURRENT_SOURCE_DIR}/${src}")
    endif()
    if(NOT EXISTS "${src}")
      if(DEFINED ENV{CI})
        message(FATAL_ERROR "${T_NAME}: missing source ${src}")
      endif()
      message(WARNING "${T_NAME}: skipped, missing source ${src}")
      return()
    endif()
  endforeach()
  # Every test process gets a temporary folder of its own, removed at its end.
  add_executable(${T_NAME} ${T_SOURCES} ${CMAKE_SOURCE_DIR}/tests/support/own_temp_dir.cpp)
  # Remembered per label, so a stage that runs only some labels can build
  # only their executables (see velmira_label_targets).
  foreach(label IN LISTS T_LABEL)
    set_property(GLOBAL APPEND PROPERTY VELMIRA_TESTS_${label} ${T_NAME})
  endforeach()
  velmira_target(${T_NAME})
  # The test's own code is built for build time: it is most of what the suite
  # compiles (gtest and json templates), and line tables are enough for its
  # backtraces. The code under test keeps the build type's flags.
  target_compile_options(${T_NAME} PRIVATE -O1 -g1)
  target_link_libraries(${T_NAME} PRIVATE ${T_LIBS} velmira_test_support GTest::gtest GTest::gmock GTest::gtest_main)
  target_compile_definitions(${T_NAME} PRIVATE
    VELMIRA_SOURCE_DIR="${CMAKE_SOURCE_DIR}" VELMIRA_BINARY_DIR="${CMAKE_BINARY_DIR}")
  # Several labels are joined into one ("unit-concurrency"): ctest's -L takes
  # a regular expression, so either word still selects the test, and a single
  # value survives test discovery intact.
  list(JOIN T_LABEL "-" labels)
  gtest_discover_tests(${T_NAME}
    PROPERTIES LABELS "${labels}" TIMEOUT ${T_TIMEOUT}
    DISCOVERY_TIMEOUT 60)
endfunction()

# One target per label, tests_<label>, that builds the executables of the
# tests carrying it. Called once every test is declared.
function(velmira_label_targets)
  foreach(label IN ITEMS unit integration e2e concurrency)
    get_property(targets GLOBAL PROPERTY VELMIRA_TESTS_${label})
    add_custom_target(tests_${label})
    if(targets)
      add_dependencies(tests_${label} ${targets})
    endif()
  endforeach()
endfunction()
