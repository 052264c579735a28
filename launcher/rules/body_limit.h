#pragma once
// How far the body of a download may run, by what the entry's size is worth to this launcher.

#include <cstdint>
#include <optional>
#include <string>

namespace qm {

// What an entry's `Size` binds. `exact`: a launcher with release keys, whose manifest the studio
// signed, size included; a body of any other length is refused. `loose`: a launcher without keys,
// where the size is the server's word, shown but not believed: the digest alone decides, and
// looseBodyLimit() only keeps a broken server from filling the disk.
enum class SizeRule { exact, loose };

// What no honest release adds to a file's size: a `loose` body may run this far past it, and an
// eighth of the size more.
inline constexpr std::int64_t kLooseSlack = std::int64_t{64} << 20;

// The most bytes a body may have under SizeRule::loose: size + 64 MiB + size / 8, or 64 MiB when
// size <= 0; the largest 64-bit value when that sum would pass it.
std::int64_t looseBodyLimit(std::int64_t size);

// The most bytes a body may have under `rule`: `size` itself for SizeRule::exact.
std::int64_t bodyLimit(std::int64_t size, SizeRule rule);

// Why an entry cannot be downloaded under `rule` at all, before anything is asked of the server: a
// negative size under SizeRule::exact (no body has it). Nullopt when it can.
std::optional<std::string> sizeRefusal(std::int64_t size, SizeRule rule);

// The refusal of a body that ran past bodyLimit(): for SizeRule::exact the words the launcher's own
// download uses, "size mismatch (got more than <size> bytes, want <size>)".
std::string bodyPastLimit(std::int64_t size, SizeRule rule);

}  // namespace qm
