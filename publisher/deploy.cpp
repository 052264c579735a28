// `deploy`: a site copied by rclone to where players fetch it (a bucket behind a CDN, an SFTP
// server, a folder a web server serves), in the order that keeps the target whole at every moment,
// as `release` keeps the site: the objects the target lacks, then the archived manifests, then
// manifest.json.gz, then manifest.json. Each step is one rclone run (two or three for the objects
// of a folder), finished before the next starts, so the manifests never name an object the target
// does not hold yet.
//
// Traps this file works around:
// - An object is never rewritten, so that a cache or a client holding an older manifest always gets
//   the bytes it expects: --size-only leaves every object of the right size alone. One of another
//   size is what an upload cut short leaves, which no client can use; it is replaced.
// - Debian's rclone writes a folder's (or an SFTP server's) files in place, under their final names,
//   and leaves them cut when it is killed; newer ones write a partial file, but not all backends do.
//   So on a target that is not a bucket the objects go up into a private folder beside them first
//   (emptied before, so it holds only this run's whole copies), and are then moved into place, a
//   rename where the target has one. A bucket's uploads appear whole or not at all.
// - For the same reason a manifest uploaded to a folder or an SFTP server could be read half-written.
//   Where the target is not a bucket, each manifest goes up under a temporary name and is then moved
//   over the old one.
// - A bucket keeps headers with its files, and rclone sets them on upload (--header-upload). A
//   folder or an SFTP server keeps none: the web server that serves it sets them (deploy/nginx).
// - Keys never appear on a command line (other users see it in `ps`, CI logs keep it) nor in what
//   we print: a target's parameters reach rclone through its own process's environment
//   (rclone_rules.h), and messages show the target with their values hidden.
// - rclone reads "name:..." as a remote, so the site's paths always go as local ones ("./x:y").
// - rclone told of no configuration file prints a notice on every run when its default one is
//   missing, and makes a folder for it in the user's home. What rclone is told is decided before it
//   runs (prepareRclone), never by filtering what it prints.
// - The site is locked for the whole deploy, so that no release, promote or prune changes it between
//   two steps: the manifest uploaded last names only objects uploaded before it.
// - A dry run compares the site with the target's listing rather than running each copy with
//   rclone's --dry-run, whose answer comes only as log lines; it compares as the copies do (objects
//   by size, archived manifests by size and a hash both sides know) and changes nothing there.

#include <algorithm>
#include <functional>
#include <map>
#ifndef _WIN32
#include <filesystem>
#endif

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/interrupt.h"
#include "platform/process.h"
#include "publisher/commands.h"
#include "publisher/progress_report.h"
#include "publisher/rules/rclone_rules.h"
#include "publisher/rules/release_value.h"
#include "publisher/rules/serving_rules.h"
#include "publisher/rules/site_layout.h"
#include "publisher/site.h"
#include "publisher/site_reading.h"

namespace qm::publish {
namespace {

constexpr int kSteps = 4;

#ifdef _WIN32
constexpr HostSystem kHost = HostSystem::windows;
#else
constexpr HostSystem kHost = HostSystem::posix;
#endif

// The first rclone on PATH that is a file, as a shell finds a command.
std::optional<std::string> findRclone() {
  std::optional<std::string> path = processEnvironment().variable("PATH");
  if (!path) return std::nullopt;
  for (std::string& candidate : rcloneCandidates(*path, kHost)) {
    if (auto info = fs::stat(candidate); info && info->kind == fs::Kind::file) return std::move(candidate);
  }
  return std::nullopt;
}

// A file or folder of the site as rclone must read it: a local path, whatever its name holds.
std::string local(const Site& site, std::string_view relative) { return rcloneLocalPath(site.path(relative), kHost); }

// A path inside the target: "remote:bucket/x" + "updates" is "remote:bucket/x/updates", and the
// root of a remote ("remote:") or a folder given with its slash takes the path as it is.
std::string below(const std::string& target, std::string_view relative) {
  if (target.empty() || target.back() == ':' || target.back() == '/') return target + std::string(relative);
  return target + "/" + std::string(relative);
}

std::vector<std::string> headers(std::initializer_list<std::string_view> values) {
  std::vector<std::string> args;
  for (std::string_view v : values) {
    args.emplace_back("--header-upload");
    args.emplace_back(v);
  }
  return args;
}

// rclone's exit status for an error that it judged worth retrying (a connection refused or cut, a
// time-out, a server's "try later"); every other failure is not known to pass by itself.
constexpr unsigned kRcloneRetryError = 5;

std::unexpected<Error> rcloneFailed(std::string message, unsigned code) {
  return code == kRcloneRetryError ? failTemporary(std::move(message) + ", a failure worth retrying")
                                   : fail(std::move(message));
}

class Rclone {
 public:
  Rclone(std::string program, Site& site, const std::vector<std::pair<std::string, std::string>>& variables)
      : program_(std::move(program)), site_(site), variables_(variables.begin(), variables.end()) {}

  // For every run from now on: an argument after the command's own, and a variable of ours left
  // out of rclone's environment.
  void addToEveryRun(std::string arg) { always_.push_back(std::move(arg)); }
  void leaveOut(std::string variable) { variables_.emplace_back(std::move(variable), std::nullopt); }

  // Runs rclone; its messages go to our standard error as they come.
  Status run(const std::vector<std::string>& args) const {
    auto code = process::runAndWait(program_, withEveryRun(args), ".", variables_);
    // A request to stop ends rclone too (process.h): its status then says nothing of the target.
    if (Status going = stopIfAsked(); !going) return going;
    if (!code) return std::unexpected(code.error());
    if (*code != 0) return rcloneFailed(format("rclone exited with status %u", *code), *code);
    return {};
  }

  // What rclone says of the target's storage: its description, and whether it is a bucket.
  struct Storage {
    std::string description;
    bool bucket = false;
  };
  Result<Storage> storage(const RcloneTarget& target) const {
    auto text = output({"backend", "features", target.argument});
    if (!text) return std::unexpected(text.error());
    if (!text->first)
      return rcloneFailed(
          format("rclone cannot reach %s (it exited with status %u)", target.shown.c_str(), text->second),
          text->second);
    nlohmann::json features = nlohmann::json::parse(*text->first, nullptr, false);
    if (!features.is_object()) return fail("rclone backend features " + target.shown + ": not the JSON expected");
    Storage out{target.shown, false};
    if (auto d = features.find("String"); d != features.end() && d->is_string()) out.description = *d;
    if (auto f = features.find("Features"); f != features.end() && f->is_object()) {
      if (auto b = f->find("BucketBased"); b != f->end() && b->is_boolean()) out.bucket = *b;
    }
    return out;
  }

  // The files below `folder` on the target, by their path below it, with their sizes.
  Result<std::map<std::string, std::int64_t, std::less<>>> sizes(const std::string& folder) const {
    auto listed = list(folder, false, false);
    if (!listed) return std::unexpected(listed.error());
    std::map<std::string, std::int64_t, std::less<>> out;
    for (auto& [path, file] : *listed) out.emplace(path, file.size);
    return out;
  }

  // A file as rclone lists it: its size and, when asked, every hash its backend knows by name.
  struct Listed {
    std::int64_t size = 0;
    std::map<std::string, std::string> hashes;
  };
  // The files below `folder`, by their path below it. A folder that is not there yet lists nothing
  // when `missingIsEmpty` (rclone's exit status 3: directory not found).
  Result<std::map<std::string, Listed, std::less<>>> list(const std::string& folder, bool hashes,
                                                          bool missingIsEmpty) const {
    std::vector<std::string> args = {"lsjson", "--recursive", "--files-only", "--no-modtime", "--no-mimetype"};
    if (hashes) args.emplace_back("--hash");
    args.push_back(folder);
    auto text = output(args);
    if (!text) return std::unexpected(text.error());
    constexpr unsigned kDirectoryNotFound = 3;
    if (!text->first && missingIsEmpty && text->second == kDirectoryNotFound)
      return std::map<std::string, Listed, std::less<>>();
    if (!text->first) return rcloneFailed(format("rclone lsjson exited with status %u", text->second), text->second);
    nlohmann::json listing = nlohmann::json::parse(*text->first, nullptr, false);
    if (!listing.is_array()) return fail("rclone lsjson: not the JSON expected");
    std::map<std::string, Listed, std::less<>> out;
    for (const nlohmann::json& entry : listing) {
      if (!entry.is_object()) continue;
      auto path = entry.find("Path");
      auto size = entry.find("Size");
      if (path == entry.end() || !path->is_string() || size == entry.end() || !size->is_number_integer()) continue;
      Listed file{size->get<std::int64_t>(), {}};
      if (auto h = entry.find("Hashes"); h != entry.end() && h->is_object()) {
        for (const auto& [name, value] : h->items())
          if (value.is_string() && !value.get<std::string>().empty())
            file.hashes.emplace(name, value.get<std::string>());
      }
      out.emplace(path->get<std::string>(), std::move(file));
    }
    return out;
  }

  // The type a configured remote has in rclone's configuration (`rclone listremotes --long`, which
  // prints no parameter of any remote); nullopt when it is not there.
  Result<std::optional<std::string>> remoteType(std::string_view remote) const {
    auto text = output({"listremotes", "--long"});
    if (!text) return std::unexpected(text.error());
    if (!text->first)
      return rcloneFailed(format("rclone listremotes exited with status %u", text->second), text->second);
    return listedRemoteType(*text->first, remote);
  }

 private:
  std::vector<std::string> withEveryRun(const std::vector<std::string>& args) const {
    std::vector<std::string> all = args;
    all.insert(all.end(), always_.begin(), always_.end());
    return all;
  }

  // What rclone printed, or nullopt and its exit status when it failed. The output goes through a
  // file in the site's own folder, which the lock keeps ours; it goes with `temp`, however this
  // returns.
  Result<std::pair<std::optional<std::string>, unsigned>> output(const std::vector<std::string>& args) const {
    auto temp = fs::NewFile::create(site_.path(kStateFolder), newFileOptions(fs::Flush::none));
    if (!temp) return std::unexpected(temp.error());
    if (Status kept = temp->keep(); !kept) return std::unexpected(kept.error());
    auto code = process::runAndWaitWithOutput(program_, withEveryRun(args), ".", temp->path(), variables_);
    auto text = readWholeFile(temp->path());
    if (Status going = stopIfAsked(); !going) return std::unexpected(going.error());
    if (!code) return std::unexpected(code.error());
    if (*code != 0) return std::pair{std::optional<std::string>(), static_cast<unsigned>(*code)};
    if (!text) return std::unexpected(text.error());
    return std::pair{std::optional<std::string>(text->value_or("")), 0u};
  }

  std::string program_;
  Site& site_;
  process::Variables variables_;     // the target's parameters, for rclone's process only
  std::vector<std::string> always_;  // after every run's own arguments
};

// The folder rclone takes for its own, where it looks for a portable rclone.conf: that of Go's
// os.Executable, which on Linux is the file a link leads to, on Windows the path it was started by.
std::string programFolder(const std::string& program) {
  std::string path = program;
#ifndef _WIN32
  std::error_code error;
  std::filesystem::path real = std::filesystem::canonical(program, error);
  if (!error) path = real.string();
#endif
  std::size_t slash = path.find_last_of(kHost == HostSystem::windows ? "\\/" : "/");
  if (slash == std::string::npos) return ".";
  return slash == 0 ? path.substr(0, 1) : path.substr(0, slash);
}

// What rclone is told besides each command, decided before it first runs from where rclone itself
// would look; nothing it prints is held back or changed.
Status prepareRclone(Rclone& rclone, const RcloneTarget& target, const std::string& program) {
  const Environment& environment = processEnvironment();
  // With no configuration file anywhere, "--config=" gives rclone its defaults in memory, which it
  // takes without a word and without making a folder for a file. A file it would find, or one
  // RCLONE_CONFIG names, is left to it; so is a home folder we cannot see (POSIX without HOME).
  const bool configNamed = environment.variable("RCLONE_CONFIG").has_value();
  bool configFound = false;
  if (!configNamed) {
    auto files = rcloneConfigFiles(environment, programFolder(program), kHost);
    configFound =
        !files || std::ranges::any_of(*files, [](const std::string& file) { return fs::stat(file).has_value(); });
    if (!configFound) rclone.addToEveryRun("--config=");
  }

  // rclone 1.60's S3 backend does not start at all with AWS_CA_BUNDLE set (its HTTP transport is
  // not the one the AWS library can load a bundle into). The same file goes as rclone's own
  // --ca-cert, which trusts exactly its authorities, as the variable would have.
  std::optional<std::string> bundle = nonEmptyVariable(environment, "AWS_CA_BUNDLE");
  if (!bundle) return {};
  S3Backend s3 = usesS3(target, environment, configNamed || configFound, kHost);
  if (s3 == S3Backend::askRclone) {
    auto type = rclone.remoteType(target.remote);
    if (!type) return std::unexpected(type.error());
    s3 = *type == "s3" ? S3Backend::yes : S3Backend::no;
  }
  if (s3 != S3Backend::yes) return {};
  rclone.leaveOut("AWS_CA_BUNDLE");
  rclone.addToEveryRun("--ca-cert=" + *bundle);
  console::out("AWS_CA_BUNDLE goes to rclone as --ca-cert " + *bundle +
               " (rclone's S3 backend cannot load it from its environment)\n");
  return {};
}

// The site's current release, and the reasons not to deploy it.
Result<manifest> currentRelease(const Site& site) {
  auto current = site.currentValue();
  if (!current) return std::unexpected(current.error());
  if (!*current) return fail("site " + site.root() + " has no current release (" + std::string(kManifestPath) + ")");
  manifest& release = **current;
  if (auto missing = site.missingObjects(release); !missing.empty()) {
    missing.insert(missing.begin(),
                   "release " + release.Version + " cannot be deployed: the site lacks some of its objects");
    return fail(problemList(missing));
  }
  auto whole = site.serves(*site.currentFile());
  if (!whole) return std::unexpected(whole.error());
  if (!*whole)
    return fail("site " + site.root() + ": " + std::string(kCompressedManifestPath) + " does not hold " +
                std::string(kManifestPath) + " gzip-coded; publish or promote the release again first");
  return std::move(release);
}

// What keeps the target from serving `release` once its objects are copied: each object it names
// that the target lacks, or holds with another size (a copy that skipped a file or was cut short
// while rclone still exited with 0), one line each.
Result<std::vector<std::string>> lackingOnTarget(const Rclone& rclone, const std::string& objectsOnTarget,
                                                 const manifest& release) {
  auto refs = releaseObjects(release);
  if (!refs) return std::unexpected(refs.error());
  auto held = rclone.sizes(objectsOnTarget);
  if (!held) return std::unexpected(held.error());
  std::vector<std::string> lacking;
  const std::size_t below = kObjectsFolder.size() + 1;  // "updates/objects/"
  for (const ObjectRef& ref : *refs) {
    auto at = held->find(std::string_view(ref.path).substr(below));
    if (at == held->end())
      lacking.push_back("  " + ref.path + ": not on the target");
    else if (at->second != ref.size)
      lacking.push_back("  " + ref.path +
                        format(": %lld bytes on the target, not %lld", static_cast<long long>(at->second),
                               static_cast<long long>(ref.size)));
  }
  return lacking;
}

// Whether `copy --checksum` would copy `local` over `remote`: another size, or another value of a
// hash that both sides know; with no such hash, the size alone decides, as it does for rclone.
bool differs(const Rclone::Listed& local, const Rclone::Listed& remote) {
  if (local.size != remote.size) return true;
  for (const auto& [name, value] : local.hashes)
    if (auto other = remote.hashes.find(name); other != remote.hashes.end() && other->second != value) return true;
  return false;
}

// What each step of a deploy would copy to `target`, from its listing: nothing is written there.
Status dryRun(const Rclone& rclone, const Site& site, const std::string& target) {
  std::string report;
  auto objects = siteObjects(site);
  if (!objects) return std::unexpected(objects.error());
  auto heldObjects = rclone.list(below(target, kObjectsFolder), false, true);
  if (!heldObjects) return std::unexpected(heldObjects.error());
  std::vector<std::string> lines;
  std::int64_t bytes = 0;
  for (const SiteObject& object : *objects) {
    const std::string inFolder = object.folder.substr(kObjectsFolder.size() + 1) + "/" + object.digest;
    auto held = heldObjects->find(inFolder);
    if (held != heldObjects->end() && held->second.size == object.size) continue;
    lines.push_back("    " + object.folder + "/" + object.digest +
                    (held == heldObjects->end() ? std::string() : " (cut short there)"));
    bytes += object.size;
  }
  report += format("  1/%d objects the target lacks: %zu, %.1f MB\n", kSteps, lines.size(), megabytes(bytes));
  for (const std::string& line : lines) report += line + "\n";

  auto ours = rclone.list(local(site, kReleasesFolder), true, true);
  if (!ours) return std::unexpected(ours.error());
  auto theirs = rclone.list(below(target, kReleasesFolder), true, true);
  if (!theirs) return std::unexpected(theirs.error());
  lines.clear();
  for (const auto& [name, file] : *ours) {
    if (name.starts_with(kTempPrefix)) continue;
    auto held = theirs->find(name);
    if (held == theirs->end() || differs(file, held->second))
      lines.push_back("    " + std::string(kReleasesFolder) + "/" + name +
                      (held == theirs->end() ? std::string() : " (replacing the target's, which differs)"));
  }
  report += format("  2/%d archived manifests: %zu\n", kSteps, lines.size());
  for (const std::string& line : lines) report += line + "\n";
  report += format("  3/%d %s, always uploaded (its headers set anew)\n", kSteps,
                   std::string(kCompressedManifestPath).c_str());
  report += format("  4/%d %s, last, always uploaded\n", kSteps, std::string(kManifestPath).c_str());
  console::out(report + "Nothing copied (--dry-run).\n");
  return {};
}

Status deployLocked(Site& site, const std::string& given, bool dry, StopNote& note) {
  auto parsed = rcloneTarget(given);
  if (!parsed) return std::unexpected(parsed.error());
  auto release = currentRelease(site);
  if (!release) return std::unexpected(release.error());
  std::optional<std::string> program = findRclone();
  if (!program) return fail("deploy needs rclone, and there is none on the PATH (Debian's package: rclone)");
  Rclone rclone(*program, site, parsed->environment);
  if (Status prepared = prepareRclone(rclone, *parsed, *program); !prepared) return prepared;
  auto storage = rclone.storage(*parsed);
  if (!storage) return std::unexpected(storage.error());
  const std::string& target = parsed->argument;
  const std::string& shown = parsed->shown;

  console::out((dry ? "Would deploy release " : "Deploying release ") + release->Version + " to " + shown + " (" +
               storage->description + ")\n");
  if (!storage->bucket)
    console::out(
        "  Not a bucket: its files carry no headers of their own, and the web server that serves it must\n"
        "  send the recommended ones (deploy/nginx/quillmoth-locations.conf).\n");
  if (dry) return dryRun(rclone, site, target);

  std::string objectCaching = "Cache-Control: " + std::string(kObjectCacheControl);
  std::string archiveCaching = "Cache-Control: " + std::string(kArchiveCacheControl);
  std::string manifestCaching = "Cache-Control: " + std::string(kManifestCacheControl);
  // The publisher's temporary files, should a killed run have left any, stay behind.
  const std::vector<std::string> skipTemporary = {"--exclude", std::string(kTempPrefix) + "*"};
  // rclone's own figures during a long copy, one line each on standard error (a CI log shows the
  // copy working); --progress would rewrite lines on standard output, which holds the report.
  std::vector<std::string> stats;
  if (!quietProgress())
    stats = {"--stats", format("%llds", static_cast<long long>(kPlainInterval.count())), "--stats-one-line",
             "--stats-log-level", "NOTICE"};

  // What a run stopped on request runs on the target to take back its temporary files: each command
  // added once its files may be there.
  std::vector<std::vector<std::string>> takeBack;

  // A manifest put in place: a bucket's upload appears whole; elsewhere a temporary name, then a move.
  // Always uploaded (--ignore-times), so that its headers are the ones set here.
  auto place = [&](std::string_view relative, std::vector<std::string> headerArgs) -> Status {
    std::string to = below(target, relative);
    std::size_t slash = relative.rfind('/');
    std::string temporary = below(target, std::string(relative.substr(0, slash + 1)) + std::string(kTempPrefix) +
                                              "upload-" + std::string(relative.substr(slash + 1)));
    std::vector<std::string> upload = {"copyto", local(site, relative), storage->bucket ? to : temporary,
                                       "--ignore-times"};
    upload.insert(upload.end(), headerArgs.begin(), headerArgs.end());
    if (!storage->bucket)
      takeBack.push_back({"delete", below(target, relative.substr(0, slash)), "--include",
                          "/" + std::string(kTempPrefix) + "upload-" + std::string(relative.substr(slash + 1))});
    if (Status done = rclone.run(upload); !done) return done;
    if (storage->bucket) return {};
    return rclone.run({"moveto", temporary, to});
  };

  // After the copy, and before any manifest goes up: every object the release names is on the target
  // with its size.
  auto checkTarget = [&]() -> Status {
    auto lacking = lackingOnTarget(rclone, below(target, kObjectsFolder), *release);
    if (!lacking) return std::unexpected(lacking.error());
    if (lacking->empty()) return {};
    lacking->insert(lacking->begin(), format("the target lacks %zu object(s) of release %s after the copy:",
                                             lacking->size(), release->Version.c_str()));
    return fail(problemList(*lacking));
  };

  // What each step covers, for its progress lines, from the site alone (a listing of the target
  // would cost a run of its own): every object and archived manifest (those the target holds
  // already are skipped by the copy), each manifest.
  std::size_t objectFiles = 0, archiveFiles = 0;
  std::int64_t objectBytes = 0, archiveBytes = 0;
  if (auto objects = siteObjects(site)) {
    for (const SiteObject& object : *objects) {
      ++objectFiles;
      objectBytes += object.size;
    }
  }
  if (auto archives = fs::walkTree(site.path(kReleasesFolder))) {
    for (const fs::WalkEntry& e : *archives) {
      if (e.kind != fs::Kind::file || e.path.starts_with(kTempPrefix)) continue;
      ++archiveFiles;
      archiveBytes += e.size;
    }
  }
  auto sizeOf = [&](std::string_view relative) -> std::int64_t {
    auto info = fs::stat(site.path(relative));
    return info ? info->size : 0;
  };

  struct Step {
    std::string title;
    std::function<Status()> run;
    std::string ifFailed;  // what the target serves then
    std::string covers;    // what its progress counts
    std::size_t files = 0;
    std::int64_t bytes = 0;
  };
  const std::string unchanged = "the target's manifests are as they were: it serves what it served before";
  const Step steps[kSteps] = {
      {"objects the target lacks",
       [&] {
         std::vector<std::string> objectHeaders = headers({objectCaching, "Content-Type: application/octet-stream"});
         std::string objects = below(target, kObjectsFolder);
         if (storage->bucket) {
           std::vector<std::string> args = {"copy", local(site, kObjectsFolder), objects, "--size-only"};
           args.insert(args.end(), skipTemporary.begin(), skipTemporary.end());
           args.insert(args.end(), objectHeaders.begin(), objectHeaders.end());
           args.insert(args.end(), stats.begin(), stats.end());
           if (Status copied = rclone.run(args); !copied) return copied;
           return checkTarget();
         }
         // Up into the private folder (emptied first: a killed run may have left a cut copy there),
         // holding only what the target lacks or holds cut; then each moved into place whole.
         std::string staging = below(target, "updates/" + std::string(kTempPrefix) + "objects");
         // The folder itself stays (the move's source must exist when there is nothing to copy).
         if (Status made = rclone.run({"mkdir", staging}); !made) return made;
         takeBack.push_back({"delete", staging, "--rmdirs"});  // empty, as every run leaves it
         if (Status emptied = rclone.run({"delete", staging, "--rmdirs"}); !emptied) return emptied;
         std::vector<std::string> args = {"copy",       local(site, kObjectsFolder), staging, "--compare-dest", objects,
                                          "--size-only"};
         args.insert(args.end(), skipTemporary.begin(), skipTemporary.end());
         args.insert(args.end(), objectHeaders.begin(), objectHeaders.end());
         args.insert(args.end(), stats.begin(), stats.end());
         if (Status copied = rclone.run(args); !copied) return copied;
         if (Status moved = rclone.run({"move", staging, objects, "--size-only"}); !moved) return moved;
         return checkTarget();
       },
       unchanged, "the site's objects", objectFiles, objectBytes},
      {"archived manifests",
       [&] {
         std::vector<std::string> args = {"copy", local(site, kReleasesFolder), below(target, kReleasesFolder),
                                          "--checksum"};
         args.insert(args.end(), skipTemporary.begin(), skipTemporary.end());
         for (std::string& h : headers({archiveCaching, "Content-Type: application/json"}))
           args.push_back(std::move(h));
         return rclone.run(args);
       },
       unchanged, "the site's archived manifests", archiveFiles, archiveBytes},
      {std::string(kCompressedManifestPath), [&] { return place(kCompressedManifestPath, headers({manifestCaching})); },
       unchanged, std::string(kCompressedManifestPath), 1, sizeOf(kCompressedManifestPath)},
      {std::string(kManifestPath),
       [&] {
         return place(kManifestPath, headers({manifestCaching, "Content-Type: application/json"}));
       },
       "the target's manifest.json is as it was, and its manifest.json.gz already the new release's (both are "
       "whole releases); deploy again",
       std::string(kManifestPath), 1, sizeOf(kManifestPath)},
  };
  for (int i = 0; i < kSteps; ++i) {
    console::out(format("  %d/%d %s\n", i + 1, kSteps, steps[i].title.c_str()));
    // rclone copies (its own figures on standard error meanwhile); what is known here is the step's
    // start and its end.
    ProgressReport progress = consoleProgress(format("deploy %d/%d, %s", i + 1, kSteps, steps[i].covers.c_str()),
                                              steps[i].bytes, steps[i].files);
    // Stopped between steps or in one, the target is as a failure of this step leaves it.
    note.more = steps[i].ifFailed;
    if (Status going = stopIfAsked(); !going) return going;
    if (Status done = steps[i].run(); !done) {
      if (done.error().interrupted()) {
        // With the request set aside meanwhile (it would end these too), and made again after.
        interrupt::setRequested(false);
        for (const std::vector<std::string>& args : takeBack) (void)rclone.run(args);
        interrupt::setRequested(true);
        return done;
      }
      Error failed(problemList(
          {format("deploy step %d of %d (%s) failed: ", i + 1, kSteps, steps[i].title.c_str()) + done.error().message(),
           steps[i].ifFailed}));
      if (done.error().temporary()) failed.markTemporary();
      return fail(std::move(failed));
    }
    progress.addFiles(steps[i].files);
    progress.addBytes(steps[i].bytes);
    progress.finish();
  }
  console::out("Release " + release->Version + " is deployed to " + shown +
               ". Check what players get: quillmoth-publish verify BASE_URL\n");
  return {};
}

}  // namespace

Status deploy(const DeployRequest& request) {
  return watchingStops(request.site, [&](StopNote& note) -> Status {
    auto site = Site::open(request.site, Site::IfMissing::refuse);
    if (!site) return std::unexpected(site.error());
    note.served = site->servedNote();
    if (Status going = stopIfAsked(); !going) return going;
    // The site is read, never changed: never committed, whatever open() had to create for the lock
    // goes again when `site` does.
    return deployLocked(*site, request.target, request.dryRun, note);
  });
}

}  // namespace qm::publish
