#pragma once
// A property that must hold for every input: a failure aborts, which libFuzzer reports as a crash
// and keeps the input that caused it.

#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void propertyFailed(const char* what) {
  std::fprintf(stderr, "property failed: %s\n", what);
  std::abort();
}

#define REQUIRE(condition)                        \
  do {                                            \
    if (!(condition)) propertyFailed(#condition); \
  } while (0)
