# Native build: the portable code and its unit tests, with the sanitizers from the top level.
set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

if(QUILLMOTH_FUZZ)
  include(cmake/fuzz.cmake OPTIONAL)
  return()
endif()

file(GLOB unit_test_sources CONFIGURE_DEPENDS tests/unit/*.cpp)
add_executable(unit_tests ${unit_test_sources})
target_compile_options(unit_tests PRIVATE ${warnings})
target_link_libraries(unit_tests PRIVATE launcher_core GTest::gtest_main)
# Test vectors read at run time (NIST's SHA-256 files in tests/data/sha256).
target_compile_definitions(unit_tests PRIVATE TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
include(GoogleTest)
gtest_discover_tests(unit_tests DISCOVERY_MODE PRE_TEST)
