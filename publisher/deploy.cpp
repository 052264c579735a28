// `deploy`: a site copied by rclone to where players fetch it (a bucket behind a CDN, an SFTP
// server, a folder a web server serves), in the order that keeps the target whole at every moment,
// as `release` keeps the site: the objects the target lacks, then the archived manifests, then
// manifest.json.gz, then manifest.json. Each step is one rclone run, finished before the next
// starts, so the manifests never name an object the target does not hold yet.
//
// Traps this file works around:
// - An object is never rewritten, so that a cache or a client holding an older manifest always gets
//   the bytes it expects. rclone's --immutable with --size-only copies what is missing and fails,
//   rewriting nothing, on an object there of another size: one that an upload cut short left (this
//   rclone writes a folder's files in place, under their final names, and leaves them cut when it is
//   killed).
// - For the same reason a manifest uploaded to a folder or an SFTP server could be read half-written.
//   Where the target is not a bucket (whose uploads appear whole or not at all), each manifest goes
//   up under a temporary name and is then moved over the old one, a rename where the target has one.
// - A bucket keeps headers with its files, and rclone sets them on upload (--header-upload). A
//   folder or an SFTP server keeps none: the web server that serves it sets them (deploy/nginx).
// - The site is locked for the whole deploy, so that no release, promote or prune changes it between
//   two steps: the manifest uploaded last names only objects uploaded before it.

#include <functional>

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "platform/console.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"
#include "publisher/commands.h"
#include "publisher/rules/serving_rules.h"
#include "publisher/rules/site_layout.h"
#include "publisher/site.h"

namespace qm::publish {
namespace {

constexpr int kSteps = 4;

// The first "rclone" on PATH that is a file, as a shell finds a command.
std::optional<std::string> findRclone() {
  std::optional<std::string> path = processEnvironment().variable("PATH");
  if (!path) return std::nullopt;
  std::string_view rest = *path;
  for (;;) {
    std::size_t colon = rest.find(':');
    std::string_view folder = rest.substr(0, colon);
    std::string candidate = (folder.empty() ? std::string(".") : std::string(folder)) + "/rclone";
    if (auto info = fs::stat(candidate); info && info->kind == fs::Kind::file) return candidate;
    if (colon == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(colon + 1);
  }
}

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

class Rclone {
 public:
  Rclone(std::string program, Site& site) : program_(std::move(program)), site_(site) {}

  // Runs rclone; its messages go to our standard error as they come.
  Status run(const std::vector<std::string>& args) const {
    auto code = process::runAndWait(program_, args, ".");
    if (!code) return std::unexpected(code.error());
    if (*code != 0) return fail(format("rclone exited with status %u", *code));
    return {};
  }

  // What rclone says of the target's storage: its description, and whether it is a bucket.
  struct Storage {
    std::string description;
    bool bucket = false;
  };
  Result<Storage> storage(const std::string& target) const {
    // The output goes through a file in the site's own folder, which the lock keeps ours.
    // It goes with `temp`, however this returns.
    auto temp = fs::NewFile::create(site_.path(kStateFolder), newFileOptions(fs::Flush::none));
    if (!temp) return std::unexpected(temp.error());
    if (Status kept = temp->keep(); !kept) return std::unexpected(kept.error());
    auto code = process::runAndWaitWithOutput(program_, {"backend", "features", target}, ".", temp->path());
    auto text = readWholeFile(temp->path());
    if (!code) return std::unexpected(code.error());
    if (*code != 0) return fail(format("rclone cannot reach %s (it exited with status %u)", target.c_str(), *code));
    if (!text) return std::unexpected(text.error());
    nlohmann::json features = nlohmann::json::parse(text->value_or(""), nullptr, false);
    if (!features.is_object()) return fail("rclone backend features " + target + ": not the JSON expected");
    Storage out{target, false};
    if (auto d = features.find("String"); d != features.end() && d->is_string()) out.description = *d;
    if (auto f = features.find("Features"); f != features.end() && f->is_object()) {
      if (auto b = f->find("BucketBased"); b != f->end() && b->is_boolean()) out.bucket = *b;
    }
    return out;
  }

 private:
  std::string program_;
  Site& site_;
};

// The site's current release, and the reasons not to deploy it.
Result<manifest> currentRelease(const Site& site) {
  const auto& current = site.current();
  if (!current) return std::unexpected(current.error());
  if (!*current) return fail("site " + site.root() + " has no current release (" + std::string(kManifestPath) + ")");
  const manifest& release = **current;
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
  return release;
}

Status deployLocked(Site& site, const std::string& target) {
  auto release = currentRelease(site);
  if (!release) return std::unexpected(release.error());
  std::optional<std::string> program = findRclone();
  if (!program) return fail("deploy needs rclone, and there is none on the PATH (Debian's package: rclone)");
  Rclone rclone(*program, site);
  auto storage = rclone.storage(target);
  if (!storage) return std::unexpected(storage.error());

  console::out("Deploying release " + release->Version + " to " + target + " (" + storage->description + ")\n");
  if (!storage->bucket)
    console::out(
        "  Not a bucket: its files carry no headers of their own, and the web server that serves it must\n"
        "  send the recommended ones (deploy/nginx/quillmoth-locations.conf).\n");

  std::string objectCaching = "Cache-Control: " + std::string(kObjectCacheControl);
  std::string archiveCaching = "Cache-Control: " + std::string(kArchiveCacheControl);
  std::string manifestCaching = "Cache-Control: " + std::string(kManifestCacheControl);
  // The publisher's temporary files, should a killed run have left any, stay behind.
  const std::vector<std::string> skipTemporary = {"--exclude", std::string(kTempPrefix) + "*"};

  // A manifest put in place: a bucket's upload appears whole; elsewhere a temporary name, then a move.
  // Always uploaded (--ignore-times), so that its headers are the ones set here.
  auto place = [&](std::string_view relative, std::vector<std::string> headerArgs) -> Status {
    std::string to = below(target, relative);
    std::size_t slash = relative.rfind('/');
    std::string temporary = below(target, std::string(relative.substr(0, slash + 1)) + std::string(kTempPrefix) +
                                              "upload-" + std::string(relative.substr(slash + 1)));
    std::vector<std::string> upload = {"copyto", site.path(relative), storage->bucket ? to : temporary,
                                       "--ignore-times"};
    upload.insert(upload.end(), headerArgs.begin(), headerArgs.end());
    if (Status done = rclone.run(upload); !done) return done;
    if (storage->bucket) return {};
    return rclone.run({"moveto", temporary, to});
  };

  struct Step {
    std::string title;
    std::function<Status()> run;
    std::string ifFailed;  // what the target serves then
  };
  const std::string unchanged = "the target's manifests are as they were: it serves what it served before";
  const Step steps[kSteps] = {
      {"objects the target lacks",
       [&] {
         std::vector<std::string> args = {"copy", site.path(kObjectsFolder), below(target, kObjectsFolder),
                                          "--immutable", "--size-only"};
         args.insert(args.end(), skipTemporary.begin(), skipTemporary.end());
         for (std::string& h : headers({objectCaching, "Content-Type: application/octet-stream"}))
           args.push_back(std::move(h));
         return rclone.run(args);
       },
       unchanged + ". An object there that differs from the site's is never overwritten: if rclone names one "
                   "(an upload cut short leaves one), delete it from the target and deploy again"},
      {"archived manifests",
       [&] {
         std::vector<std::string> args = {"copy", site.path(kReleasesFolder), below(target, kReleasesFolder),
                                          "--checksum"};
         args.insert(args.end(), skipTemporary.begin(), skipTemporary.end());
         for (std::string& h : headers({archiveCaching, "Content-Type: application/json"}))
           args.push_back(std::move(h));
         return rclone.run(args);
       },
       unchanged},
      {std::string(kCompressedManifestPath), [&] { return place(kCompressedManifestPath, headers({manifestCaching})); },
       unchanged},
      {std::string(kManifestPath),
       [&] {
         return place(kManifestPath, headers({manifestCaching, "Content-Type: application/json"}));
       },
       "the target's manifest.json is as it was, and its manifest.json.gz already the new release's (both are "
       "whole releases); deploy again"},
  };
  for (int i = 0; i < kSteps; ++i) {
    console::out(format("  %d/%d %s\n", i + 1, kSteps, steps[i].title.c_str()));
    if (Status done = steps[i].run(); !done) {
      return fail(problemList(
          {format("deploy step %d of %d (%s) failed: ", i + 1, kSteps, steps[i].title.c_str()) + done.error().message(),
           steps[i].ifFailed}));
    }
  }
  console::out("Release " + release->Version + " is deployed to " + target +
               ". Check what players get: quillmoth-publish verify BASE_URL\n");
  return {};
}

}  // namespace

Status deploy(const std::string& siteRoot, const std::string& target) {
  auto site = Site::open(siteRoot, Site::IfMissing::refuse);
  if (!site) return std::unexpected(site.error());
  // The site is read, never changed: never committed, whatever open() had to create for the lock
  // goes again when `site` does.
  return deployLocked(*site, target);
}

}  // namespace qm::publish
