# Native build (Linux): the rules and their unit tests, and the platform layer on POSIX with its own
# tests, all with the sanitizers from the top level.

# platform (POSIX): libcurl with zlib for HTTP, OpenSSL's libcrypto for SHA-256 and ECDSA (checking
# and, for the publisher, signing), the C library for files, processes, the console and the environment.
find_package(CURL REQUIRED)
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
find_package(ZLIB REQUIRED)
add_library(qm_platform STATIC
  platform/console_posix.cpp
  platform/environment_posix.cpp
  platform/files.cpp
  platform/files_posix.cpp
  platform/gzip.cpp
  platform/http_posix.cpp
  platform/openssl_util_posix.cpp
  platform/process_posix.cpp
  platform/sha256_posix.cpp
  platform/sha256_shani.cpp
  platform/signature_posix.cpp
  platform/signing_posix.cpp)
target_link_libraries(qm_platform PUBLIC qm_base PRIVATE CURL::libcurl OpenSSL::Crypto ZLIB::ZLIB qm_warnings)

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

add_executable(unit_tests
  tests/unit/command_line_test.cpp
  tests/unit/gzip_test.cpp
  tests/unit/launch_test.cpp
  tests/unit/manifest_test.cpp
  tests/unit/options_test.cpp
  tests/unit/product_test.cpp
  tests/unit/progress_test.cpp
  tests/unit/publish_command_line_test.cpp
  tests/unit/publish_prune_test.cpp
  tests/unit/publish_rules_test.cpp
  tests/unit/safety_test.cpp
  tests/unit/sha256_shani_test.cpp
  tests/unit/signed_manifest_test.cpp
  tests/unit/uninstall_script_test.cpp
  tests/unit/url_test.cpp
  tests/unit/winpath_test.cpp)
target_include_directories(unit_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_link_libraries(unit_tests PRIVATE qm_publisher qm_core qm_platform GTest::gtest_main qm_warnings)
# Test vectors read at run time (NIST's SHA-256 files in tests/data/sha256).
target_compile_definitions(unit_tests PRIVATE TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
include(GoogleTest)
gtest_discover_tests(unit_tests DISCOVERY_MODE PRE_TEST)

# The platform layer's tests. The HTTP contract cases start tests/contract/http_server.py (the
# end-to-end tests' update server with the routes they need) with Debian's Python, as the end-to-end
# tests do.
find_program(PYTHON3_SYSTEM NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH REQUIRED)
add_executable(posix_tests
  ${contract_tests}
  tests/contract/contract_support_posix.cpp
  tests/posix/deep_tree_test.cpp
  tests/posix/environment_test.cpp
  tests/posix/files_test.cpp
  tests/posix/process_test.cpp
  tests/posix/signing_test.cpp
  tests/posix/test_support.cpp)
target_include_directories(posix_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_compile_definitions(posix_tests PRIVATE QM_SOURCE_DIR="${CMAKE_SOURCE_DIR}"
  QM_PYTHON="${PYTHON3_SYSTEM}" TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")
# libcrypto directly too: the signing tests write keys of other kinds and forms to refuse.
target_link_libraries(posix_tests PRIVATE qm_platform json_headers OpenSSL::Crypto GTest::gtest_main qm_warnings)
gtest_discover_tests(posix_tests DISCOVERY_MODE PRE_TEST)

# The publisher end to end: pytest drives the built program on folders of its own (layout, refusals,
# promote, prune, the lock, and crashes injected with strace).
add_test(NAME publisher
  COMMAND "${PYTHON3_SYSTEM}" -m pytest -q -p no:cacheprovider "${CMAKE_SOURCE_DIR}/tests/publisher"
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
set_tests_properties(publisher PROPERTIES ENVIRONMENT "QUILLMOTH_PUBLISH=$<TARGET_FILE:quillmoth-publish>" TIMEOUT 900)
