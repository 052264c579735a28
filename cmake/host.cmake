# Native build (Linux): the rules and their unit tests, with the sanitizers from the top level.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

# publisher: the release publisher's rules and commands (the program itself comes with its I/O).
add_library(qm_publisher STATIC
  publisher/export_rules.cpp
  publisher/history.cpp
  publisher/site_layout.cpp
  publisher/update_cost.cpp)
target_link_libraries(qm_publisher PUBLIC qm_core PRIVATE qm_warnings)

add_executable(unit_tests
  tests/unit/command_line_test.cpp
  tests/unit/launch_test.cpp
  tests/unit/manifest_test.cpp
  tests/unit/options_test.cpp
  tests/unit/progress_test.cpp
  tests/unit/publish_rules_test.cpp
  tests/unit/safety_test.cpp
  tests/unit/uninstall_script_test.cpp
  tests/unit/url_test.cpp
  tests/unit/winpath_test.cpp)
target_include_directories(unit_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(unit_tests PRIVATE qm_publisher qm_core GTest::gtest_main qm_warnings)
include(GoogleTest)
gtest_discover_tests(unit_tests DISCOVERY_MODE PRE_TEST)
