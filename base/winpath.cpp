#include "base/winpath.h"

#include <cctype>
#include <vector>

#include "base/unicode.h"

namespace qm::winpath {
namespace {

// `text` starts with `prefix` (letters without regard to case, either separator for '\') and a
// separator or the end of the text follows it.
bool hasPrefix(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char a = text[i], b = prefix[i];
    if (b == '\\' ? !isSeparator(a)
                  : std::tolower(static_cast<unsigned char>(a)) != std::tolower(static_cast<unsigned char>(b)))
      return false;
  }
  return text.size() == prefix.size() || isSeparator(text[prefix.size()]);
}

std::size_t findSeparator(std::string_view text, std::size_t from) {
  for (std::size_t i = from; i < text.size(); ++i)
    if (isSeparator(text[i])) return i;
  return std::string_view::npos;
}

// Everything up to the `count`-th separator at or after `from`, or the whole text.
std::size_t upToSeparator(std::string_view text, std::size_t from, int count) {
  std::size_t pos = from;
  for (int i = 0; i < count; ++i) {
    pos = findSeparator(text, pos);
    if (pos == std::string_view::npos) return text.size();
    if (i + 1 < count) ++pos;
  }
  return pos;
}

std::size_t volumeLength(std::string_view p) {
  // A drive: the second character is a colon. Characters, not bytes: Windows reads "Ö:\x" as a
  // drive path too (a drive that cannot exist, but the path must not pass for a relative one).
  if (!p.empty()) {
    std::size_t first;
    decodeUtf8(p, 0, first);
    if (p.size() > first && p[first] == ':') return first + 1;
  }
  if (p.empty() || !isSeparator(p[0])) return 0;
  if (hasPrefix(p, "\\\\.\\UNC")) {
    if (p.size() <= 8) return p.size();
    return upToSeparator(p, 8, 2);
  }
  if (hasPrefix(p, "\\\\.") || hasPrefix(p, "\\\\?") || hasPrefix(p, "\\??")) {
    if (p.size() == 3) return 3;
    return upToSeparator(p, 4, 1);
  }
  if (p.size() >= 2 && isSeparator(p[1])) return upToSeparator(p, 2, 2);
  return 0;
}

// The volume name came from the drive rule ("C:"), not from a UNC or device prefix.
bool isDriveVolume(std::string_view p, std::size_t vol) {
  if (vol == 0) return false;
  std::size_t first;
  decodeUtf8(p, 0, first);
  return vol == first + 1 && p[first] == ':';
}

std::string withBackslashes(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c == '/') c = '\\';
  return out;
}

}  // namespace

std::string_view volumeName(std::string_view path) { return path.substr(0, volumeLength(path)); }

bool isAbsolute(std::string_view path) {
  std::size_t vol = volumeLength(path);
  if (vol == 0) return false;
  if (path.size() >= 2 && isSeparator(path[0]) && isSeparator(path[1])) return true;
  return vol < path.size() && isSeparator(path[vol]);
}

std::string clean(std::string_view path) {
  std::size_t vol = volumeLength(path);
  std::string volume = withBackslashes(path.substr(0, vol));
  std::string_view rest = path.substr(vol);
  if (rest.empty()) {
    // A UNC or device volume alone ("\\server\share", "\??\C:") stays as it is; a drive alone
    // ("C:") is a relative path with nothing in it and becomes "C:.".
    if (vol > 0 && !isDriveVolume(path, vol)) return volume;
    return volume + ".";
  }
  bool rooted = isSeparator(rest[0]);
  std::vector<std::string_view> parts;
  std::size_t fixed = 0;  // leading ".." components of a relative path, which nothing can remove
  for (std::size_t i = 0; i < rest.size();) {
    if (isSeparator(rest[i])) {
      ++i;
      continue;
    }
    std::size_t end = findSeparator(rest, i);
    if (end == std::string_view::npos) end = rest.size();
    std::string_view part = rest.substr(i, end - i);
    i = end;
    if (part == ".") continue;
    if (part == "..") {
      if (parts.size() > fixed)
        parts.pop_back();
      else if (!rooted) {
        parts.push_back(part);
        ++fixed;
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = volume;
  if (rooted) out += '\\';
  for (std::size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += '\\';
    out += parts[i];
  }
  if (!rooted && parts.empty()) out += '.';
  return withBackslashes(out);
}

std::string join(std::initializer_list<std::string_view> parts) {
  std::string out;
  bool any = false;
  for (std::string_view part : parts) {
    if (part.empty()) continue;
    if (any && !out.empty() && !isSeparator(out.back()) && out.back() != ':') out += '\\';
    out += part;
    any = true;
  }
  return any ? clean(out) : std::string();
}

std::string parent(std::string_view path) {
  std::size_t vol = volumeLength(path);
  std::size_t i = path.size();
  while (i > vol && !isSeparator(path[i - 1])) --i;
  // No separator after a UNC or device volume name: the volume name alone is the parent.
  if (i == vol && characterCount(path.substr(0, vol)) > 2) return withBackslashes(path.substr(0, vol));
  // The rest is cleaned together with its volume name. Cleaned on its own, a rest such as
  // "\\Games\" (from "C:\\Games\x") would read as a UNC volume of its own.
  return clean(path.substr(0, i));
}

long long depth(std::string_view path) {
  std::string cleaned = clean(path);
  std::string_view rest = cleaned;
  std::string volume = withBackslashes(volumeName(cleaned));
  if (rest.starts_with(volume)) rest.remove_prefix(volume.size());
  while (!rest.empty() && rest.front() == '\\') rest.remove_prefix(1);
  while (!rest.empty() && rest.back() == '\\') rest.remove_suffix(1);
  if (rest.empty()) return 0;
  long long count = 1;
  for (char c : rest)
    if (c == '\\') ++count;
  return count;
}

std::string_view lastComponent(std::string_view path) {
  std::size_t vol = volumeLength(path);
  std::string_view rest = path.substr(vol);
  while (!rest.empty() && isSeparator(rest.back())) rest.remove_suffix(1);
  std::size_t i = rest.size();
  while (i > 0 && !isSeparator(rest[i - 1])) --i;
  return rest.substr(i);
}

}  // namespace qm::winpath
