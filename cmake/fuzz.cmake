# libFuzzer targets over the rules: one executable per fuzz/<name>.cpp, named fuzz_<name>, with its
# seed corpus in fuzz/corpus/<name>/ (scripts/fuzz.sh runs them).
#
# qm_base and qm_core are instrumented for coverage (fuzzer-no-link) and built with AddressSanitizer and
# UBSan; the targets link libFuzzer's main. Every sanitizer report aborts, so the fuzzer counts it
# as a crash.
if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
  message(FATAL_ERROR "The fuzz targets need clang (the fuzz preset sets clang++-16)")
endif()
# Clang up to 16 defines __cpp_concepts as 201907, and libstdc++ 12 then leaves std::expected
# out of <expected>. Clang 16 has what that header needs (constrained special members, P0848);
# clang 14 and 15 have not, and cannot build the code at all.
if(CMAKE_CXX_COMPILER_VERSION VERSION_LESS 16)
  message(FATAL_ERROR "clang ${CMAKE_CXX_COMPILER_VERSION} cannot build std::expected from libstdc++ 12: "
                      "use clang++-16 (scripts/setup.sh installs it)")
endif()
set(fuzz_language -U__cpp_concepts -D__cpp_concepts=202002L)
# qm::format is declared gnu_printf for mingw's sake (its plain printf is Microsoft's); clang knows
# no such archetype and ignores the attribute, which -Werror would turn into a failure.
list(APPEND fuzz_language -Wno-ignored-attributes)
# Optimised a little: a fuzzer at -O0 runs a fraction of the inputs in the same time.
set(fuzz_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer -O1 -g)

foreach(library qm_base qm_core)
  target_compile_options(${library} PUBLIC ${fuzz_language})
  target_compile_options(${library} PRIVATE -fsanitize=fuzzer-no-link ${fuzz_sanitize})
endforeach()

foreach(name host manifest options paths script signed_manifest)
  add_executable(fuzz_${name} fuzz/${name}.cpp)
  target_include_directories(fuzz_${name} PRIVATE "${CMAKE_SOURCE_DIR}/tests")
  target_compile_options(fuzz_${name} PRIVATE -fsanitize=fuzzer ${fuzz_sanitize})
  target_link_options(fuzz_${name} PRIVATE -fsanitize=fuzzer,address,undefined)
  target_link_libraries(fuzz_${name} PRIVATE qm_core qm_warnings)
endforeach()

# fuzz_sha256 compares the SHA-256 engine with OpenSSL's libcrypto (Debian's libssl-dev): a reference
# for this one target only; the launcher itself never links OpenSSL.
if(TARGET fuzz_sha256)
  find_package(OpenSSL REQUIRED COMPONENTS Crypto)
  target_link_libraries(fuzz_sha256 PRIVATE OpenSSL::Crypto)
endif()

# fuzz_sha256 compares the SHA-256 engine on the CPU's SHA extensions with OpenSSL's libcrypto
# (Debian's libssl-dev): a reference that is only ever linked here, never into the launcher.
find_package(OpenSSL REQUIRED COMPONENTS Crypto)
add_executable(fuzz_sha256 fuzz/sha256.cpp platform/sha256_shani.cpp)
target_include_directories(fuzz_sha256 PRIVATE "${CMAKE_SOURCE_DIR}/tests")
target_compile_options(fuzz_sha256 PRIVATE -fsanitize=fuzzer ${fuzz_sanitize})
target_link_options(fuzz_sha256 PRIVATE -fsanitize=fuzzer,address,undefined)
target_link_libraries(fuzz_sha256 PRIVATE qm_base OpenSSL::Crypto qm_warnings)
