# Windows build: the launcher executable, the Windows-side tests, and the programs the tests use.
# Everything is linked statically so that it needs no DLL beyond Windows' own.
set(static_link -static -static-libgcc -static-libstdc++ -municode)
find_library(ZLIB_STATIC NAMES libz.a z REQUIRED)
set(win32_libs ${ZLIB_STATIC} winhttp bcrypt shell32)

add_library(launcher_platform STATIC ${win32_sources})
target_compile_options(launcher_platform PRIVATE ${warnings})
target_compile_definitions(launcher_platform PUBLIC UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX _WIN32_WINNT=0x0A00)
target_link_libraries(launcher_platform PUBLIC launcher_core ${win32_libs})
# The portable code calls the platform layer, which calls the portable helpers: a cycle of static
# libraries, which CMake resolves by naming both twice on the link line.
target_link_libraries(launcher_core INTERFACE launcher_platform)

set(QUILLMOTH_VERSION_COMMA 0,1,0,0)
configure_file(launcher/main/resources/launcher.rc.in "${CMAKE_BINARY_DIR}/generated/launcher.rc" @ONLY)
add_executable(quillmoth-launcher launcher/main/main.cpp "${CMAKE_BINARY_DIR}/generated/launcher.rc")
target_include_directories(quillmoth-launcher PRIVATE "${CMAKE_SOURCE_DIR}/launcher/main/resources")
target_compile_options(quillmoth-launcher PRIVATE ${warnings})
target_link_libraries(quillmoth-launcher PRIVATE launcher_platform)
target_link_options(quillmoth-launcher PRIVATE ${static_link})
set_target_properties(quillmoth-launcher PROPERTIES OUTPUT_NAME quillmoth-launcher)

# Test-only Windows programs (the stand-in game and friends) live in tests/support.
file(GLOB support_programs CONFIGURE_DEPENDS tests/support/*.cpp)
foreach(source ${support_programs})
  get_filename_component(name "${source}" NAME_WE)
  add_executable(${name} "${source}")
  target_compile_definitions(${name} PRIVATE UNICODE _UNICODE)
  target_link_options(${name} PRIVATE ${static_link})
  target_link_libraries(${name} PRIVATE launcher_core ${win32_libs})
  list(APPEND support_targets ${name})
endforeach()

# Benchmark programs (bench/programs): the floors, i.e. the launcher's work done on the platform's
# own primitives (plain Win32, BCrypt, WinHTTP), to time the launcher against, and a holder that
# keeps Wine's session up. They link no launcher code, only the system libraries a minimal program
# would, with the launcher's static flags.
file(GLOB bench_programs CONFIGURE_DEPENDS bench/programs/*.cpp)
foreach(source ${bench_programs})
  get_filename_component(name "${source}" NAME_WE)
  add_executable(${name} "${source}")
  target_compile_definitions(${name} PRIVATE UNICODE _UNICODE WIN32_LEAN_AND_MEAN NOMINMAX)
  target_compile_options(${name} PRIVATE ${warnings})
  target_link_options(${name} PRIVATE ${static_link})
  target_link_libraries(${name} PRIVATE winhttp bcrypt)
endforeach()

set(BUILD_GMOCK OFF CACHE BOOL "" FORCE)
set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
set(gtest_disable_pthreads OFF CACHE BOOL "" FORCE)
add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)

file(GLOB windows_test_sources CONFIGURE_DEPENDS tests/windows/*.cpp)
add_executable(windows_tests ${windows_test_sources})
target_compile_options(windows_tests PRIVATE ${warnings})
target_compile_definitions(windows_tests PRIVATE
  SUPPORT_BIN_DIR="${CMAKE_BINARY_DIR}"
  TEST_DATA_DIR="${CMAKE_SOURCE_DIR}/tests/data")  # test vectors read at run time (tests/data/sha256)
target_link_libraries(windows_tests PRIVATE launcher_platform GTest::gtest_main)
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
