#pragma once
// Comparing outcomes in tables: a status as one text, and an expected message that may end in "..."
// where the rest is the system's own wording.

#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "base/error.h"

namespace qm::testing {

// "none" for success, else the error's message.
inline std::string statusText(const Status& status) { return status ? "none" : status.error().message(); }

// Succeeds when `got` is `want`, or begins with it when `want` ends in "...".
inline ::testing::AssertionResult messageMatches(std::string_view got, std::string_view want) {
  bool prefix = want.ends_with("...");
  std::string_view wanted = prefix ? want.substr(0, want.size() - 3) : want;
  if (prefix ? got.starts_with(wanted) : got == wanted) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << "the message \"" << got << "\" is not \"" << want << "\"";
}

}  // namespace qm::testing
