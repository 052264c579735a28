#pragma once
// What `deploy` hands rclone, decided without touching anything: which file on PATH is rclone, a
// target whose connection string carries parameters (keys, secrets) turned into a remote named in
// the child's environment, and a local path that rclone cannot read as a remote. Pure.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::publish {

// The system whose rules apply: Windows separates PATH with ';', names programs "*.exe" and takes
// "C:" as a drive, not a remote.
enum class HostSystem { posix, windows };

// Where a shell would look for rclone, in order: each non-empty PATH entry (split at the system's
// separator; on Windows an entry may be quoted) with the program's file name.
std::vector<std::string> rcloneCandidates(std::string_view pathVariable, HostSystem system);

// A target as rclone gets it: `shown` is for messages (each parameter's value hidden), `argument`
// the text on rclone's command line, `environment` the variables only rclone's process gets.
struct RcloneTarget {
  std::string shown;
  std::string argument;
  std::vector<std::pair<std::string, std::string>> environment;
};

// The remote `deploy` names in rclone's environment for an on-the-fly remote (":backend,k=v:path").
inline constexpr std::string_view kDeployRemote = "QMDEPLOY";

// Reads `target` by rclone's own rules for connection strings. Parameters of an on-the-fly remote
// become the remote kDeployRemote (RCLONE_CONFIG_QMDEPLOY_TYPE and one variable per parameter);
// those given to a configured remote ("remote,k=v:path") become that remote's own variables, which
// rclone prefers to its configuration file. A local path, or a remote without parameters, goes as
// it is. A connection string rclone would refuse is refused here, without its values.
Result<RcloneTarget> rcloneTarget(std::string_view target);

// `path` (a folder or file on this machine) written so that rclone reads it as a local path
// whatever it holds: absolute as it is, relative with "./" in front (a colon before the first
// slash would otherwise name a remote).
std::string rcloneLocalPath(std::string_view path, HostSystem system);

}  // namespace qm::publish
