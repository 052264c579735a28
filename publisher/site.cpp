#include "publisher/site.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <set>
#include <spanstream>
#include <thread>
#include <utility>

#include "base/text.h"
#include "platform/gzip.h"
#include "platform/interrupt.h"
#include "publisher/report.h"
#include "publisher/rules/site_layout.h"

namespace qm::publish {
namespace {

std::string parentOf(std::string_view path) {
  std::size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? std::string(".") : std::string(path.substr(0, slash));
}

bool exists(const std::string& path) { return fs::lstat(path).has_value(); }

}  // namespace

Result<std::optional<std::string>> readWholeFile(const std::string& path) {
  auto file = fs::File::openRead(path);
  if (!file) {
    if (!exists(path)) return std::optional<std::string>();
    return std::unexpected(file.error());
  }
  std::string out;
  if (auto info = fs::stat(path)) out.reserve(static_cast<std::size_t>(info->size) + 1);
  std::array<char, 65536> buffer;
  for (;;) {
    auto got = file->read(buffer);
    if (!got) return std::unexpected(got.error());
    if (*got == 0) break;
    out.append(buffer.data(), *got);
  }
  return std::optional<std::string>(std::move(out));
}

// Leftovers are removed before anything new is written, so a clash is rare: a name is still
// created exclusively and drawn again when taken.
fs::NewFile::Options newFileOptions(fs::Flush flush) {
  return {.name = {.prefix = kTempPrefix, .attempts = 4}, .mode = 0666, .flush = flush};
}

namespace {

// Makes the file at `temp` younger, in whole seconds, than the one at `replaced` (when there is
// one). A web server's validators of a static file are its modification time in seconds and its
// size (nginx's ETag is exactly those two): two manifests written within one second with the same
// size would share them, and a cache that revalidates its copy of the older one (If-None-Match,
// If-Modified-Since) would be told that it is still current.
Status stampAfter(const std::string& temp, const std::string& replaced) {
  if (!exists(replaced)) return {};
  auto before = fs::modifiedTime(replaced);
  if (!before) return std::unexpected(before.error());
  auto mine = fs::modifiedTime(temp);
  if (!mine) return std::unexpected(mine.error());
  if (*mine > *before) return {};
  return fs::setModifiedTime(temp, *before + 1);
}

}  // namespace

Status writeAtomically(const std::string& path, std::string_view bytes, Stamp stamp) {
  // Written, flushed, renamed, and then the folder flushed: the rename is on the disk only once the
  // folder that holds the name is.
  auto temp = fs::NewFile::create(parentOf(path), newFileOptions(fs::Flush::dataAndFolder));
  if (!temp) return std::unexpected(temp.error());
  if (Status written = temp->write(bytes); !written) return written;
  if (Status kept = temp->keep(); !kept) return kept;
  if (stamp == Stamp::afterReplaced) {
    if (Status stamped = stampAfter(temp->path(), path); !stamped) return stamped;
  }
  return temp->renameOver(path);
}

Result<manifest> decodeManifestFile(std::string_view bytes) {
  std::ispanstream body(std::span<const char>(bytes.data(), bytes.size()));
  return decodeManifest(body);
}

bool isDigest(std::string_view text) {
  return text.size() == 64 &&
         std::all_of(text.begin(), text.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

Error problemList(const std::vector<std::string>& problems) {
  std::string text;
  for (const std::string& p : problems) text += (text.empty() ? "" : "\n") + p;
  return Error(text);
}

Error interruptedError() { return std::move(Error("interrupted").markInterrupted()); }

Status stopIfAsked() {
  if (interrupt::requested()) return fail(interruptedError());
  return {};
}

Error interruptedLine(const std::string& siteRoot, const ServedNote& served, std::string_view more) {
  std::optional<std::string> version = served.version;
  if (!served.read) {
    auto site = Site::inspect(siteRoot, Site::IfMissing::create);
    if (site && site->current() && *site->current()) version = (*site->current())->Version;
  }
  std::string line = version ? "interrupted; the site still serves release " + *version
                             : "interrupted; the site still serves no release";
  if (!more.empty()) line += "; " + std::string(more);
  return std::move(Error(line).markInterrupted());
}

Status watchingStops(const std::string& siteRoot, const std::function<Status(StopNote&)>& run) {
  // Made first, so that it goes last: a request is heeded until everything `run` holds has unwound.
  interrupt::Watch watch;
  StopNote note;
  Status done = run(note);
  if (done || !done.error().interrupted()) return done;
  return fail(interruptedLine(siteRoot, note.served, note.more));
}

namespace {

// `status` looks at the lock by taking it shared and giving it back at once (FileLock::heldByOther).
// A publisher that meets that instant tries again, every few milliseconds, for up to half a second
// (time enough for a look that was paused by a busy machine) before it calls the site in use.
constexpr std::chrono::milliseconds kLockPatience{500};
constexpr std::chrono::milliseconds kLockRetryPause{5};

Result<std::optional<fs::FileLock>> takeLock(const std::string& path) {
  auto giveUp = std::chrono::steady_clock::now() + kLockPatience;
  for (;;) {
    auto lock = fs::FileLock::tryAcquire(path);
    if (!lock || *lock || std::chrono::steady_clock::now() >= giveUp) return lock;
    std::this_thread::sleep_for(kLockRetryPause);
  }
}

}  // namespace

std::string inUseMessage(const std::string& root) {
  return "site " + root + " is in use by another publisher (it holds " + root + "/" + std::string(kLockPath) +
         "); try again once it has finished";
}

std::int64_t nowSeconds() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

Result<Site> Site::open(const std::string& root, IfMissing ifMissing) {
  bool createdRoot = false;
  auto info = fs::stat(root);
  if (!info) {
    if (exists(root) || ifMissing == IfMissing::refuse) return failWrapped("site " + root + ": ", info.error());
    if (Status made = fs::makeDirectories(root); !made) return std::unexpected(made.error());
    createdRoot = true;
  } else if (info->kind != fs::Kind::directory) {
    return fail("site " + root + ": not a folder");
  }

  // From here on, a failure leaves as it was what `site` records as created (see abandon()).
  Site site(root);
  std::string stateFolder = site.path(kStateFolder);
  std::string lockPath = site.path(kLockPath);
  site.createdRoot_ = createdRoot;
  site.createdStateFolder_ = !exists(stateFolder);
  site.createdLockFile_ = !exists(lockPath);
  if (Status made = fs::makeDirectories(stateFolder); !made) return std::unexpected(made.error());
  auto lock = takeLock(lockPath);
  if (!lock) return std::unexpected(lock.error());
  if (!*lock) {
    // Another publisher holds the lock: the lock file and its folder are its own, not ours.
    site.commit();
    return failTemporary(inUseMessage(root));
  }
  site.lock_ = std::move(**lock);
  // Read under the lock, once: every command judges its run by the release served.
  site.readCurrent();
  return site;
}

Result<Site> Site::inspect(const std::string& root, IfMissing ifMissing) {
  Site site(root);
  site.commit();  // nothing here is ever created, so nothing is ever taken back
  auto info = fs::stat(root);
  if (!info) {
    if (exists(root) || ifMissing == IfMissing::refuse) return failWrapped("site " + root + ": ", info.error());
    return site;
  }
  if (info->kind != fs::Kind::directory) return fail("site " + root + ": not a folder");
  auto held = fs::FileLock::heldByOther(site.path(kLockPath));
  if (!held) return std::unexpected(held.error());
  site.heldElsewhere_ = *held;
  site.readCurrent();
  return site;
}

void Site::readCurrent() {
  auto json = read(kManifestPath);
  if (!json) {
    current_ = std::unexpected(json.error());
  } else if (*json) {
    // Read once: what the publisher accepts, a launcher reads alike (launcherReading); only a value
    // it refuses goes through the launcher's decoder.
    Result<manifest> value = readRelease(**json);
    Result<manifest> decoded =
        value ? Result<manifest>(launcherReading(*value, ManifestTimes::unknown)) : decodeManifestFile(**json);
    currentValue_ = std::move(value);
    if (decoded)
      current_ = std::optional<manifest>(std::move(*decoded));
    else
      current_ = failWrapped(path(kManifestPath) + ": not a manifest: ", decoded.error());
    currentFile_ = std::move(*json);
  }
}

Site::Site(Site&& other) noexcept
    : root_(std::move(other.root_)),
      lock_(std::move(other.lock_)),
      current_(std::move(other.current_)),
      currentFile_(std::move(other.currentFile_)),
      currentValue_(std::move(other.currentValue_)),
      createdRoot_(std::exchange(other.createdRoot_, false)),
      createdStateFolder_(std::exchange(other.createdStateFolder_, false)),
      createdLockFile_(std::exchange(other.createdLockFile_, false)),
      committed_(std::exchange(other.committed_, true)),
      heldElsewhere_(other.heldElsewhere_) {
  other.lock_.reset();
}

Site::~Site() {
  if (!committed_) abandon();
}

std::string Site::path(std::string_view relative) const { return root_ + "/" + std::string(relative); }

void Site::abandon() {
  // The lock file goes while the lock is still held, so that no other publisher takes the lock on
  // a file that is about to vanish (FileLock checks that the file it locked is still the one there).
  if (createdLockFile_) (void)fs::removeFile(path(kLockPath));
  lock_.reset();
  if (createdStateFolder_) (void)fs::removeEmptyDirectory(path(kStateFolder));
  if (createdRoot_) (void)fs::removeEmptyDirectory(root_);
  createdRoot_ = createdStateFolder_ = createdLockFile_ = false;
}

Status Site::removeLeftovers() {
  // A temporary file is only ever made in one of these folders (objects are written in the objects
  // folder and renamed into their AA folder), so no other folder need be listed.
  std::size_t removed = 0;
  for (std::string_view folder : {std::string_view("updates"), kReleasesFolder, kObjectsFolder, kStateFolder}) {
    std::string at = path(folder);
    fs::Listing listing = fs::listDirectory(at);
    if (listing.error && exists(at)) return std::unexpected(*listing.error);
    for (const fs::DirEntry& entry : listing.entries) {
      if (entry.kind != fs::Kind::file || !entry.name.starts_with(kTempPrefix)) continue;
      if (Status gone = fs::removeFile(at + "/" + entry.name); !gone) return gone;
      ++removed;
    }
  }
  if (removed > 0) report::say(format("Removed %zu temporary file(s) that an interrupted run left.\n", removed));
  return {};
}

Result<std::optional<std::string>> Site::read(std::string_view relative) const { return readWholeFile(path(relative)); }

Result<std::vector<std::string>> Site::versions() const {
  constexpr std::string_view kSuffix = ".json";
  fs::Listing releases = fs::listDirectory(path(kReleasesFolder));
  if (releases.error && exists(path(kReleasesFolder))) return std::unexpected(*releases.error);
  std::vector<std::string> out;
  for (const fs::DirEntry& e : releases.entries) {
    if (e.kind != fs::Kind::file || e.name.starts_with(kTempPrefix) || !e.name.ends_with(kSuffix)) continue;
    out.push_back(e.name.substr(0, e.name.size() - kSuffix.size()));
  }
  return out;
}

Result<History> Site::history() const {
  auto text = read(kHistoryPath);
  if (!text) return std::unexpected(text.error());
  if (!*text) return History{};
  auto decoded = decodeHistory(**text);
  if (!decoded) return failWrapped(path(kHistoryPath) + ": ", decoded.error());
  return decoded;
}

Status Site::record(const std::vector<HistoryEvent>& events) {
  auto current = history();
  if (!current) return std::unexpected(current.error());
  current->events.insert(current->events.end(), events.begin(), events.end());
  return writeAtomically(path(kHistoryPath), encodeHistory(*current));
}

ServedNote Site::servedNote() const {
  if (!current_) return {};
  return {true, *current_ ? std::optional<std::string>((*current_)->Version) : std::nullopt};
}

Result<std::optional<manifest>> Site::currentValue() const {
  if (!current_) return std::unexpected(current_.error());
  if (!currentFile_ || !currentValue_) return std::optional<manifest>();
  const Result<manifest>& value = *currentValue_;
  if (!value) return failWrapped(path(kManifestPath) + ": ", value.error());
  return std::optional<manifest>(*value);
}

namespace {

// Why the object `ref` cannot be served from `file` (the object's path in the site): it is not
// there as a file, or holds another size. Nullopt when it is whole, by its size.
std::optional<std::string> objectProblem(const std::string& file, const ObjectRef& ref) {
  auto info = fs::lstat(file);
  if (!info || info->kind != fs::Kind::file) return "its object " + ref.path + " is missing";
  if (info->size != ref.size)
    return "its object " + ref.path +
           format(" holds %lld bytes, not %lld", static_cast<long long>(info->size), static_cast<long long>(ref.size));
  return std::nullopt;
}

}  // namespace

std::vector<std::string> Site::missingObjects(const manifest& release) const {
  auto objects = releaseObjects(release);
  if (!objects) return {objects.error().message()};
  std::vector<std::pair<const ObjectRef*, std::string>> found;
  for (const ObjectRef& ref : *objects)
    if (std::optional<std::string> problem = objectProblem(path(ref.path), ref)) found.emplace_back(&ref, *problem);
  if (found.empty()) return {};
  // The first file of each object, to name it by what the studio knows: looked up only when one is
  // missing, since a release of 10,000 files names 10,000 objects.
  std::map<std::string_view, std::string> nameOf;
  for (const manifestFile& f : release.Files) nameOf.try_emplace(f.SHA256, f.Name);
  for (const manifestFile& f : release.Files)
    if (f.Chunks) nameOf.try_emplace(f.Chunks->SHA256, "the chunk index of " + f.Name);
  std::vector<std::string> problems;
  for (const auto& [ref, problem] : found) {
    auto name = nameOf.find(ref->sha256);
    problems.push_back((name != nameOf.end() ? name->second : ref->path) + ": " + problem);
  }
  return problems;
}

Result<bool> Site::serves(std::string_view manifestFile) const {
  auto json = read(kManifestPath);
  if (!json) return std::unexpected(json.error());
  if (!*json || **json != manifestFile) return false;
  auto gz = read(kCompressedManifestPath);
  if (!gz) return std::unexpected(gz.error());
  auto coded = gzipDeterministic(manifestFile);
  if (!coded) return std::unexpected(coded.error());
  return *gz && **gz == *coded;
}

Result<bool> Site::serve(std::string_view manifestFile, const std::string* compressed) {
  auto coded = compressed != nullptr ? Result<std::string>(*compressed) : gzipDeterministic(manifestFile);
  if (!coded) return std::unexpected(coded.error());
  if (Status made = fs::makeDirectories(path("updates")); !made) return std::unexpected(made.error());
  bool wrote = false;
  // The pointer last: while the two differ, each is a whole release (a client that asks for gzip
  // may get the new one a moment before one that does not), and every object either names exists.
  const std::pair<std::string_view, std::string_view> steps[] = {{kCompressedManifestPath, *coded},
                                                                 {kManifestPath, manifestFile}};
  for (const auto& [relative, bytes] : steps) {
    // Read back for a comparison only when the sizes agree: a new release is a new size, nearly
    // always, and a manifest of 10,000 files is 2 MB.
    auto info = fs::lstat(path(relative));
    if (info && info->kind == fs::Kind::file && info->size == static_cast<std::int64_t>(bytes.size())) {
      auto now = read(relative);
      if (!now) return std::unexpected(now.error());
      if (*now && **now == bytes) continue;
    }
    if (Status written = writeAtomically(path(relative), bytes, Stamp::afterReplaced); !written)
      return std::unexpected(written.error());
    wrote = true;
  }
  return wrote;
}

}  // namespace qm::publish
