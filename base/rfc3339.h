#pragma once
// Times as RFC 3339 text in UTC with whole seconds ("2026-12-14T11:00:00Z"): the publisher's history
// and the expiry that a signed manifest may carry.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qm {

// `time` (seconds since 1970-01-01T00:00:00Z) in the form "2026-12-14T11:00:00Z".
std::string rfc3339(std::int64_t time);
// The seconds since 1970-01-01T00:00:00Z that `text` names, when it has exactly the form rfc3339
// writes (four-digit year, "T", "Z", no fraction and no offset); nullopt otherwise.
std::optional<std::int64_t> parseRfc3339(std::string_view text);

}  // namespace qm
