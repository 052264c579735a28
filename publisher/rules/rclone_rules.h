#pragma once
// What `deploy` hands rclone, decided without touching anything: which file on PATH is rclone, a
// target whose connection string carries parameters (keys, secrets) turned into a remote named in
// the child's environment, a local path that rclone cannot read as a remote, where rclone would
// find its configuration file, and whether a target uses rclone's S3 backend. Pure.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/environment.h"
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
// `backend` is the backend an on-the-fly remote names (":s3,...:b" gives "s3"), `remote` a
// configured remote's name ("quillmoth" of "quillmoth:my-bucket/live"); both are empty for a local
// path.
struct RcloneTarget {
  std::string shown;
  std::string argument;
  std::vector<std::pair<std::string, std::string>> environment;
  std::string backend;
  std::string remote;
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

// The files rclone 1.60 reads its configuration from when it is told of none (--config, or the
// variable RCLONE_CONFIG, set even empty), in the order it looks: rclone.conf in `programFolder`
// (the folder of the rclone that runs); on Windows %APPDATA%\rclone\rclone.conf;
// $XDG_CONFIG_HOME/rclone/rclone.conf (on Windows too); HOME/.config/rclone/rclone.conf;
// HOME/.rclone.conf. Its home folder is HOME when set and not empty; otherwise, on Windows,
// USERPROFILE, then HOMEDRIVE and HOMEPATH together (none: no place below a home). nullopt where
// rclone would ask the system's user list for the home folder (POSIX without HOME), which this
// does not see.
std::optional<std::vector<std::string>> rcloneConfigFiles(const Environment& environment,
                                                          std::string_view programFolder, HostSystem system);

// Whether a target goes through rclone's S3 backend, as far as it can be told before rclone runs.
enum class S3Backend { yes, no, askRclone };

// An on-the-fly remote by the backend it names. A configured remote by its type, looked up in
// rclone's order: a type given with the target, the variable RCLONE_CONFIG_<NAME>_TYPE, then the
// configuration file, when `configFile` says rclone reads one (askRclone: `rclone listremotes
// --long` tells, see listedRemoteType). A local path (on Windows a drive letter too) is not.
S3Backend usesS3(const RcloneTarget& target, const Environment& environment, bool configFile, HostSystem system);

// The type `listing` (what `rclone listremotes --long` printed: one "name:" a line, padded with
// blanks, then the type) gives `remote`: nullopt when it lists no such remote.
std::optional<std::string> listedRemoteType(std::string_view listing, std::string_view remote);

}  // namespace qm::publish
