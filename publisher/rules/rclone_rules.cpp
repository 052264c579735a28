/*
 * Works on text and the environment it is handed, without starting a process or opening a file.
 * `rcloneTarget` splits a connection string with a character-by-character state machine, then
 * moves the parameters off the command line into variables while `shown` masks their values.
 * `usesS3` takes that result and looks the remote's type up under the same variable names, so the
 * two must keep spelling them alike. When it answers askRclone, rclone's listing can go to
 * `listedRemoteType`. The other public functions build paths: candidates in the order they are to
 * be tried, and local paths that rclone does not take for remotes.
 */
#include "publisher/rules/rclone_rules.h"

#include <algorithm>

namespace qm::publish {
namespace {

bool isAsciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// What rclone allows in a parameter's name.
bool isParameterChar(char c) { return isAsciiLetter(c) || (c >= '0' && c <= '9') || c == '_' || c == '.'; }

// What rclone allows in a remote's name: letters and digits (any script), "_", ".", "+", "@", and
// "-" or a blank inside; not starting with "-" or a blank, not ending with a blank.
bool validRemoteName(std::string_view name) {
  // Emptiness comes first, because front() and back() are undefined on an empty view.
  if (name.empty() || name.front() == '-' || name.front() == ' ' || name.back() == ' ') return false;
  return std::ranges::all_of(name, [](char c) {
    // Bytes from 0x80 up belong to multi-byte characters and are accepted without decoding. The
    // cast matters where char is signed, since such bytes would be negative there.
    return isParameterChar(c) || c == '+' || c == '@' || c == '-' || c == ' ' || static_cast<unsigned char>(c) >= 0x80;
  });
}

// Changes a to z and leaves other bytes alone, whatever the locale. Variable names are both built
// and looked up through it, so a change here affects `rcloneTarget` and `usesS3` together.
std::string upper(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

// One parameter in the order typed. `given` decides whether `shown` prints a mask or the bare
// name.
struct Parameter {
  std::string name;
  std::string value;
  bool given = false;  // "name=value" rather than a bare "name" (which means true)
};

}  // namespace

std::vector<std::string> rcloneCandidates(std::string_view pathVariable, HostSystem system) {
  const bool windows = system == HostSystem::windows;
  const char separator = windows ? ';' : ':';
  const std::string_view program = windows ? "rclone.exe" : "rclone";
  std::vector<std::string> out;
  std::string folder;
  bool quoted = false;  // Windows: inside quotes, where a ';' is part of the folder's name
  auto finish = [&] {
    // An empty entry would mean the working directory to some shells: never a place to run from.
    if (!folder.empty()) {
      bool slashed = folder.back() == '/' || (windows && folder.back() == '\\');
      out.push_back(folder + (slashed ? "" : windows ? "\\" : "/") + std::string(program));
    }
    folder.clear();
  };
  for (char c : pathVariable) {
    if (windows && c == '"') {
      quoted = !quoted;
    } else if (c == separator && !quoted) {
      finish();
    } else {
      folder += c;
    }
  }
  // The last entry has no separator after it, so it is closed here.
  finish();
  return out;
}

// Example: :s3,region='a:b',env_auth:b/live is shown as :s3,region=***,env_auth:b/live and passed
// as QMDEPLOY:b/live, with RCLONE_CONFIG_QMDEPLOY_TYPE=s3, RCLONE_CONFIG_QMDEPLOY_REGION=a:b and
// RCLONE_CONFIG_QMDEPLOY_ENV_AUTH=true in the environment.
Result<RcloneTarget> rcloneTarget(std::string_view target) {
  // The answer for a target that needs no rewriting: shown and passed as typed, with no variables.
  RcloneTarget same{std::string(target), std::string(target), {}, {}, {}};
  if (target.empty()) return fail("the target is empty");
  // Without a colon there is no remote, so commas and equals signs are just part of a local path.
  if (target.find(':') == std::string_view::npos) return same;

  enum class State { name, parameter, value, quoted, afterQuote, done };
  State state = State::name;
  std::string name;
  std::vector<Parameter> parameters;
  std::size_t start = 0;  // where the text being read began
  char quote = 0;
  std::size_t i = 0;
  // Gives the reason without quoting the target, whose text may hold secrets.
  auto refuse = [](std::string_view why) {
    return fail("the target's connection string cannot be read (" + std::string(why) + ")");
  };
  // The increment still runs after the colon that sets `done`, so `i` ends on the first character
  // of the path.
  for (; i < target.size() && state != State::done; ++i) {
    const char c = target[i];
    switch (state) {
      case State::name:
        // The leading colon stays in `name`; its presence there is what later tells an on-the-fly
        // remote from a configured one.
        if (i == 0 && c == ':') break;
        if (c == '/' || c == '\\') {
          // A separator before the remote's end: a local path, unless it began as an on-the-fly remote.
          if (target.front() == ':') return refuse("a remote's name holds a character rclone does not allow");
          return same;
        }
        if (c == ':' || c == ',') {
          name = std::string(target.substr(0, i));
          std::string_view bare = std::string_view(name).substr(name.starts_with(':') ? 1 : 0);
          if (bare.empty()) return refuse("a remote's name is empty");
          if (!validRemoteName(bare)) return refuse("a remote's name holds a character rclone does not allow");
          start = i + 1;
          // A remote without parameters (or, on Windows, a drive letter): nothing to hide.
          if (c == ':') {
            (name.starts_with(':') ? same.backend : same.remote) = std::string(bare);
            return same;
          }
          state = State::parameter;
        }
        break;
      case State::parameter:
        if (c == ':' || c == ',' || c == '=') {
          if (i == start) return refuse("a parameter without a name");
          // Stored as a bare parameter first. If '=' follows, the value states overwrite this
          // entry through back().
          parameters.push_back({std::string(target.substr(start, i - start)), "true", false});
          start = i + 1;
          if (c == '=') {
            state = State::value;
          } else if (c == ':') {
            state = State::done;
          }
        } else if (!isParameterChar(c)) {
          return refuse("a parameter's name holds a character rclone does not allow");
        }
        break;
      case State::value:
        // A quote opens a quoted value only as its first character; further in, it is plain text.
        if ((c == '\'' || c == '"') && i == start) {
          quote = c;
          state = State::quoted;
          start = i + 1;
        } else if (c == ':' || c == ',') {
          parameters.back().value = std::string(target.substr(start, i - start));
          parameters.back().given = true;
          start = i + 1;
          state = c == ':' ? State::done : State::parameter;
        }
        break;
      case State::quoted:
        // This may be the closing quote or the first half of a doubled one; the next character
        // decides.
        if (c == quote) state = State::afterQuote;
        break;
      case State::afterQuote:
        if (c == ':' || c == ',') {
          // A doubled quote inside stands for one.
          std::string value;
          // Leaves out the closing quote at i - 1. For k='a''b' the raw text is a''b, and the loop
          // skips the second quote of the pair to give a'b.
          std::string_view raw = target.substr(start, i - 1 - start);
          for (std::size_t k = 0; k < raw.size(); ++k) {
            value += raw[k];
            if (raw[k] == quote && k + 1 < raw.size() && raw[k + 1] == quote) ++k;
          }
          parameters.back().value = std::move(value);
          parameters.back().given = true;
          start = i + 1;
          state = c == ':' ? State::done : State::parameter;
        } else if (c == quote) {
          // The quote was doubled, so the value goes on; `start` stays put and the pair is reduced
          // when the value ends.
          state = State::quoted;
        } else {
          return refuse("a quoted value is followed by something other than ',' or ':'");
        }
        break;
      case State::done: break;
    }
  }
  // The text can run out before the remote's colon although the target holds one: in a,k='x:y' the
  // colon is inside the quotes, so this ends in `afterQuote` and is refused.
  switch (state) {
    case State::done: break;
    case State::name: return refuse("a remote's name needs a ':' after it");
    case State::quoted: return refuse("a quoted value is not closed");
    default: return refuse("a parameter needs a ',' or ':' after it");
  }
  // May be empty, as for a target that ends in its colon.
  std::string_view path = target.substr(i);

  RcloneTarget out;
  out.shown = name;
  for (const Parameter& p : parameters) out.shown += "," + p.name + (p.given ? "=***" : "");
  out.shown += ":" + std::string(path);

  const bool onTheFly = name.starts_with(':');
  (onTheFly ? out.backend : out.remote) = name.substr(onTheFly ? 1 : 0);
  std::string prefix;
  if (onTheFly) {
    prefix = "RCLONE_CONFIG_" + std::string(kDeployRemote) + "_";
    out.argument = std::string(kDeployRemote) + ":" + std::string(path);
    out.environment.emplace_back(prefix + "TYPE", name.substr(1));
  } else {
    // rclone upper-cases the whole name; only ASCII is upper-cased the same way here.
    if (std::ranges::any_of(name, [](char c) { return static_cast<unsigned char>(c) >= 0x80; }))
      return fail("the target's remote " + name +
                  " has letters beyond ASCII in its name: give its parameters in rclone's configuration instead");
    prefix = "RCLONE_CONFIG_" + upper(name) + "_";
    out.argument = name + ":" + std::string(path);
  }
  for (const Parameter& p : parameters) {
    // An on-the-fly remote's backend is its name; rclone ignores a "type" given beside it.
    if (onTheFly && p.name == "type") continue;
    // Parameter names that differ only in case meet in the same variable, and so count as the same
    // parameter below.
    std::string variable = prefix + upper(p.name);
    // The last of a parameter given twice counts, as in rclone.
    auto earlier = std::ranges::find(out.environment, variable, &std::pair<std::string, std::string>::first);
    if (earlier != out.environment.end()) {
      earlier->second = p.value;
    } else {
      out.environment.emplace_back(std::move(variable), p.value);
    }
  }
  return out;
}

std::optional<std::vector<std::string>> rcloneConfigFiles(const Environment& environment,
                                                          std::string_view programFolder, HostSystem system) {
  const bool windows = system == HostSystem::windows;
  // As Go's filepath.Join would put them, short of cleaning ("a/../b" is found all the same).
  auto below = [&](std::string_view folder, std::initializer_list<std::string_view> names) {
    std::string path(folder);
    for (std::string_view name : names) {
      bool slashed = !path.empty() && (path.back() == '/' || (windows && path.back() == '\\'));
      if (!slashed) path += windows ? '\\' : '/';
      path += name;
    }
    return path;
  };
  std::vector<std::string> out;
  // The order of the pushes from here on is the order of the search, so a new place has to be
  // inserted where rclone would look for it.
  if (!programFolder.empty()) out.push_back(below(programFolder, {"rclone.conf"}));
  if (windows) {
    if (auto appData = nonEmptyVariable(environment, "APPDATA"))
      out.push_back(below(*appData, {"rclone", "rclone.conf"}));
  }
  if (auto xdg = nonEmptyVariable(environment, "XDG_CONFIG_HOME"))
    out.push_back(below(*xdg, {"rclone", "rclone.conf"}));
  std::optional<std::string> home = nonEmptyVariable(environment, "HOME");
  // Gives up the places already collected too: a list without the home folder's files could
  // suggest that no configuration exists when one does.
  if (!home && !windows) return std::nullopt;
  if (!home) home = nonEmptyVariable(environment, "USERPROFILE");
  if (!home) {
    auto drive = nonEmptyVariable(environment, "HOMEDRIVE");
    auto path = nonEmptyVariable(environment, "HOMEPATH");
    // Both halves are required and joined without a separator, because HOMEPATH starts with its
    // own: C: and \Users\x make C:\Users\x.
    if (drive && path) home = *drive + *path;
  }
  if (home) {
    out.push_back(below(*home, {".config", "rclone", "rclone.conf"}));
    out.push_back(below(*home, {".rclone.conf"}));
  }
  return out;
}

S3Backend usesS3(const RcloneTarget& target, const Environment& environment, bool configFile, HostSystem system) {
  if (!target.backend.empty()) return target.backend == "s3" ? S3Backend::yes : S3Backend::no;
  if (target.remote.empty()) return S3Backend::no;
  // `rcloneTarget` does not know the system and reports C:\live as remote "C"; the drive is
  // recognized here, before its letter is looked up as a remote's name.
  if (system == HostSystem::windows && target.remote.size() == 1 && isAsciiLetter(target.remote[0]))
    return S3Backend::no;  // a drive
  // The child gets the target's own variables over ours: a type given with the target wins.
  const std::string variable = "RCLONE_CONFIG_" + upper(target.remote) + "_TYPE";
  std::optional<std::string> type;
  if (auto given = std::ranges::find(target.environment, variable, &std::pair<std::string, std::string>::first);
      given != target.environment.end()) {
    type = given->second;
  } else {
    type = environment.variable(variable);
  }
  // A type found in a variable settles the answer even when it is not s3; the configuration file
  // matters only when there is none.
  if (type) return *type == "s3" ? S3Backend::yes : S3Backend::no;
  return configFile ? S3Backend::askRclone : S3Backend::no;
}

// The first line whose name matches exactly wins: for "quillmoth", the line "quillmoth:   s3"
// gives "s3". A matching line with nothing after the colon gives an empty string, not nullopt.
std::optional<std::string> listedRemoteType(std::string_view listing, std::string_view remote) {
  while (!listing.empty()) {
    std::size_t end = listing.find('\n');
    std::string_view line = listing.substr(0, end);
    listing = end == std::string_view::npos ? std::string_view() : listing.substr(end + 1);
    // A remote's name holds no ':'; its type, no blank.
    std::size_t colon = line.find(':');
    // Lines without a colon, such as blank ones, are passed over rather than treated as an error.
    if (colon == std::string_view::npos || line.substr(0, colon) != remote) continue;
    std::string_view type = line.substr(colon + 1);
    while (!type.empty() && (type.front() == ' ' || type.front() == '\t')) type.remove_prefix(1);
    while (!type.empty() && (type.back() == ' ' || type.back() == '\r')) type.remove_suffix(1);
    return std::string(type);
  }
  return std::nullopt;
}

// A relative a:b becomes ./a:b, and an empty path becomes "./". On Windows a drive prefix is
// enough to leave the path alone, so C:x also goes unchanged, while on POSIX it becomes ./C:x.
std::string rcloneLocalPath(std::string_view path, HostSystem system) {
  const bool windows = system == HostSystem::windows;
  bool absolute =
      path.starts_with('/') ||
      (windows && (path.starts_with('\\') || (path.size() >= 2 && isAsciiLetter(path[0]) && path[1] == ':')));
  return absolute ? std::string(path) : "./" + std::string(path);
}

}  // namespace qm::publish
