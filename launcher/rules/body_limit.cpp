/*
 * Sets how many bytes a download may bring under each SizeRule and words the refusals. Under
 * `exact` a negative size passes through bodyLimit unchanged, so sizeRefusal has to be asked
 * first; under `loose` looseBodyLimit accepts such a size.
 */
#include "launcher/rules/body_limit.h"

#include <limits>

#include "base/text.h"

namespace qm {

std::int64_t looseBodyLimit(std::int64_t size) {
  if (size <= 0) return kLooseSlack;
  // Neither term can overflow alone (size / 8 is far below the largest value); only their sum.
  std::int64_t slack = kLooseSlack + size / 8;
  constexpr std::int64_t most = std::numeric_limits<std::int64_t>::max();
  // Compares by subtraction because the signed sum itself could overflow, which is undefined. An
  // 800 MiB size gets 64 + 100 MiB of slack, so the limit is 964 MiB.
  return size > most - slack ? most : size + slack;
}

std::int64_t bodyLimit(std::int64_t size, SizeRule rule) {
  return rule == SizeRule::exact ? size : looseBodyLimit(size);
}

std::optional<std::string> sizeRefusal(std::int64_t size, SizeRule rule) {
  if (rule == SizeRule::exact && size < 0)
    return format("the manifest gives it a negative size (%lld bytes)", static_cast<long long>(size));
  return std::nullopt;
}

std::string bodyPastLimit(std::int64_t size, SizeRule rule) {
  auto s = static_cast<long long>(size);
  if (rule == SizeRule::exact) return format("size mismatch (got more than %lld bytes, want %lld)", s, s);
  return format("the body runs past %lld bytes, far more than the manifest's size of %lld bytes",
                static_cast<long long>(looseBodyLimit(size)), s);
}

}  // namespace qm
