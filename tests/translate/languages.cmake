velmira_test(NAME language_codes_test LABEL unit
  SOURCES ${CMAKE_CURRENT_LIST_DIR}/language_codes_test.cpp
  LIBS velmira_languages)
