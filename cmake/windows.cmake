# Windows build: the platform layer on Win32, the launcher, the Windows-side tests and the programs
# the tests and the benchmark use. Everything is linked statically so that it needs no DLL beyond
# Windows' own.
set(static_link -static -static-libgcc -static-libstdc++ -municode)
set(win32_definitions UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
find_library(ZLIB_STATIC NAMES libz.a z REQUIRED)

# platform (Win32): WinHTTP with zlib, BCrypt, kernel32 and ntdll files (handle-relative opens and
# listings), processes, the console, the shell's known folders.
add_library(qm_platform STATIC
  platform/console_win32.cpp
  platform/environment_win32.cpp
  platform/files.cpp
  platform/files_win32.cpp
  platform/gzip.cpp
  platform/http_win32.cpp
  platform/process_win32.cpp
  platform/sha256_shani.cpp
  platform/sha256_win32.cpp
  platform/signature_win32.cpp
  platform/signing_win32.cpp
  platform/win32_util_win32.cpp)
target_compile_definitions(qm_platform PUBLIC ${win32_definitions})
target_link_libraries(qm_platform PUBLIC qm_base ${ZLIB_STATIC} winhttp bcrypt shell32 ole32 uuid ntdll
  PRIVATE qm_warnings)

# launcher: the launcher's own code on top of the rules and the platform: fetching the manifest and
# comparing files, the download, the footprint on disk, the uninstall command and script file, and
# the update-and-launch run.
add_library(qm_launcher STATIC
  launcher/update/fetch.cpp
  launcher/update/same_file.cpp
  launcher/update/download.cpp
  launcher/uninstall/disk_check.cpp
  launcher/uninstall/footprint.cpp
  launcher/uninstall/uninstall_command.cpp
  launcher/uninstall/write_uninstall_script.cpp
  launcher/main/driver.cpp)
target_link_libraries(qm_launcher PUBLIC qm_core qm_platform PRIVATE qm_warnings)

# The release keys (launcher/update/release_keys.h), one object per key list, each compiled from the
# same source with its own generated release_keys.inc: the configured QUILLMOTH_RELEASE_KEYS for the
# launcher, none for the Windows-side tests (they check the launcher's code, not a studio's keys).
file(CONFIGURE OUTPUT "${CMAKE_BINARY_DIR}/generated/no-keys/release_keys.inc"
     CONTENT "#include <string_view>\nnamespace qm {\nconstexpr std::string_view kReleaseKeys = {};\n}  // namespace qm\n")
foreach(keys release_keys no_release_keys)
  add_library(qm_${keys} OBJECT launcher/update/release_keys.cpp)
  target_link_libraries(qm_${keys} PRIVATE qm_base qm_warnings)
endforeach()
target_include_directories(qm_release_keys PRIVATE "${CMAKE_BINARY_DIR}/generated")
target_include_directories(qm_no_release_keys PRIVATE "${CMAKE_BINARY_DIR}/generated/no-keys")

configure_file(launcher/main/resources/quillmoth-launcher.manifest.in
               "${CMAKE_BINARY_DIR}/generated/quillmoth-launcher.manifest" @ONLY)
configure_file(launcher/main/resources/launcher.rc.in "${CMAKE_BINARY_DIR}/generated/launcher.rc" @ONLY)
add_executable(quillmoth-launcher launcher/main/main.cpp "${CMAKE_BINARY_DIR}/generated/launcher.rc")
target_include_directories(quillmoth-launcher PRIVATE "${CMAKE_SOURCE_DIR}/launcher/main/resources")
target_link_libraries(quillmoth-launcher PRIVATE qm_release_keys qm_launcher qm_warnings)
target_link_options(quillmoth-launcher PRIVATE ${static_link})

# The launcher with the end-to-end tests' keys (tests/e2e/test_signed_releases.py), built only when
# asked for: the tests make their keys, write them to test-release-keys.txt here and build this,
# which costs one small file and a link, where a second build folder would compile everything again.
set(test_keys_list "${CMAKE_BINARY_DIR}/test-release-keys.txt")
set(test_keys_inc "${CMAKE_BINARY_DIR}/generated/test-keys/release_keys.inc")
add_custom_command(
  OUTPUT "${test_keys_inc}"
  COMMAND Python3::Interpreter "${CMAKE_SOURCE_DIR}/tools/gen_release_keys.py" "${test_keys_list}" "${test_keys_inc}"
  DEPENDS "${test_keys_list}" "${CMAKE_SOURCE_DIR}/tools/gen_release_keys.py"
  COMMENT "Checking the test release keys")
add_library(qm_test_release_keys OBJECT EXCLUDE_FROM_ALL launcher/update/release_keys.cpp "${test_keys_inc}")
target_include_directories(qm_test_release_keys PRIVATE "${CMAKE_BINARY_DIR}/generated/test-keys")
target_link_libraries(qm_test_release_keys PRIVATE qm_base qm_warnings)
add_executable(quillmoth-launcher-test-keys EXCLUDE_FROM_ALL launcher/main/main.cpp
               "${CMAKE_BINARY_DIR}/generated/launcher.rc")
target_include_directories(quillmoth-launcher-test-keys PRIVATE "${CMAKE_SOURCE_DIR}/launcher/main/resources")
target_link_libraries(quillmoth-launcher-test-keys PRIVATE qm_test_release_keys qm_launcher qm_warnings)
target_link_options(quillmoth-launcher-test-keys PRIVATE ${static_link})

# Test-only Windows programs: the stand-in game, the environment wrapper, a stand-in for cmd.exe's
# choice, a program that holds a file open, one that interrupts a download with a console event, and
# one that trusts a test authority inside the Wine prefix (its Root store).
set(support_targets fake_game envrun fake_choice hold_file ctrl_event trust_root)
foreach(name ${support_targets})
  add_executable(${name} tests/support/${name}.cpp)
  target_compile_definitions(${name} PRIVATE ${win32_definitions})
  target_link_options(${name} PRIVATE ${static_link})
  target_link_libraries(${name} PRIVATE qm_base qm_warnings)
endforeach()
target_link_libraries(trust_root PRIVATE crypt32)

# Benchmark programs (bench/programs): the floors, i.e. the launcher's work done on the platform's
# own primitives (plain Win32, BCrypt, WinHTTP), to time the launcher against, and a holder that
# keeps Wine's session up. They link no launcher code, only the system libraries a minimal program
# would, with the launcher's static flags.
foreach(name floor_download floor_empty floor_hash session_holder)
  add_executable(${name} bench/programs/${name}.cpp)
  target_compile_definitions(${name} PRIVATE ${win32_definitions})
  target_link_options(${name} PRIVATE ${static_link})
  target_link_libraries(${name} PRIVATE winhttp bcrypt qm_warnings)
endforeach()

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

add_executable(windows_tests
  ${contract_tests}
  tests/contract/contract_support_win32.cpp
  tests/windows/deep_tree_test.cpp
  tests/windows/disk_check_test.cpp
  tests/windows/footprint_test.cpp
  tests/windows/platform_test.cpp
  tests/windows/resources_test.cpp
  tests/windows/signature_test.cpp
  tests/windows/test_support.cpp
  tests/windows/uninstall_command_test.cpp
  tests/windows/uninstall_script_file_test.cpp
  tests/windows/update_test.cpp)
target_include_directories(windows_tests PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_compile_definitions(windows_tests PRIVATE
  SUPPORT_BIN_DIR="${CMAKE_BINARY_DIR}"
  QUILLMOTH_VERSION_TEXT="${PROJECT_VERSION}" QUILLMOTH_VERSION_COMMA=${QUILLMOTH_VERSION_COMMA}
  TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")  # test vectors read at run time (tests/data/sha256)
target_link_libraries(windows_tests PRIVATE qm_no_release_keys qm_launcher GTest::gtest_main qm_warnings)
target_link_options(windows_tests PRIVATE -static -static-libgcc -static-libstdc++)
add_dependencies(windows_tests ${support_targets})
# One ctest entry: starting a Windows program per test case would cost a Wine start each.
add_test(NAME windows_tests COMMAND windows_tests)

# End-to-end tests: pytest drives the real executable under Wine against a local update server.
find_program(PYTHON3_SYSTEM NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH)
add_test(NAME e2e
  COMMAND "${PYTHON3_SYSTEM}" -m pytest -q -p no:cacheprovider "${CMAKE_SOURCE_DIR}/tests/e2e"
  WORKING_DIRECTORY "${CMAKE_SOURCE_DIR}")
set_tests_properties(e2e PROPERTIES ENVIRONMENT "QUILLMOTH_BUILD_DIR=${CMAKE_BINARY_DIR}" TIMEOUT 3000)
