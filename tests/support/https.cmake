# A local HTTPS server for download tests (cpp-httplib over OpenSSL).
find_package(OpenSSL REQUIRED)
pkg_check_modules(HTTPLIB REQUIRED IMPORTED_TARGET cpp-httplib)
add_library(velmira_https_test_server STATIC ${CMAKE_CURRENT_LIST_DIR}/https_test_server.cpp)
velmira_target(velmira_https_test_server)
target_include_directories(velmira_https_test_server PUBLIC ${CMAKE_SOURCE_DIR})
target_link_libraries(velmira_https_test_server
  PUBLIC Threads::Threads
  PRIVATE PkgConfig::HTTPLIB OpenSSL::SSL OpenSSL::Crypto)
