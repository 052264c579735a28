# Cross-compiles for Windows x86-64 with Debian's mingw-w64 (posix thread model: GoogleTest needs std::mutex).
set(CMAKE_SYSTEM_NAME Windows)
set(CMAKE_SYSTEM_PROCESSOR x86_64)
set(CMAKE_C_COMPILER x86_64-w64-mingw32-gcc-posix)
set(CMAKE_CXX_COMPILER x86_64-w64-mingw32-g++-posix)
set(CMAKE_RC_COMPILER x86_64-w64-mingw32-windres)
set(CMAKE_FIND_ROOT_PATH /usr/x86_64-w64-mingw32)
set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
set(CMAKE_CROSSCOMPILING_EMULATOR "${CMAKE_CURRENT_LIST_DIR}/../scripts/wine-run.sh")
# libstdc++.a's tinfo.o (Debian 12's mingw-w64 GCC 12 since its deb12u1 update) defines
# std::type_info::operator== outside a COMDAT group, while C++23 makes it an inline function that
# every unoptimised object emits in one (GCC bug 110572): a Debug link of anything that compares
# type_info (std::function, std::shared_ptr) sees two definitions of the same function. The linker
# keeps the first. A duplicate of the project's own symbols still fails the native link, which
# builds the same sources.
set(CMAKE_EXE_LINKER_FLAGS_INIT "-Wl,--allow-multiple-definition")
