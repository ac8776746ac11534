# Language codes: pure functions over ICU's case mapping and properties.
add_library(velmira_languages STATIC
  ${CMAKE_CURRENT_LIST_DIR}/language_codes.cpp)
velmira_target(velmira_languages)
target_include_directories(velmira_languages PUBLIC ${CMAKE_SOURCE_DIR}/src)
target_link_libraries(velmira_languages PRIVATE PkgConfig::ICU)
