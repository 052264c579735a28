#pragma once
// One publisher's hold on a site: the site's lock, the reading of its state (the current
// manifest, the archived ones, the history) and the writing of its files, each under a temporary
// name in its own folder, flushed and renamed into place, so that a reader (a web server, a
// bucket's sync) only ever sees a file whole or not at all.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/manifest.h"
#include "platform/files.h"
#include "publisher/rules/history.h"
#include "publisher/rules/release_value.h"

namespace qm::publish {

// Every temporary file the publisher writes in a site starts with this; nothing else there does
// (objects are named by their digest, manifests by their version and ".json").
inline constexpr std::string_view kTempPrefix = ".publish-";

// The whole of a file; nullopt when nothing by that name exists.
Result<std::optional<std::string>> readWholeFile(const std::string& path);

// The modification time a file written by writeAtomically gets.
enum class Stamp {
  now,            // the time of writing
  afterReplaced,  // the time of writing, or one second after that of the file it replaces when later
};

// Writes `bytes` as the file `path`: a temporary file in the same folder, written, flushed,
// renamed over `path`, then the folder flushed. A failure removes the temporary file and leaves
// whatever `path` held before.
Status writeAtomically(const std::string& path, std::string_view bytes, Stamp stamp = Stamp::now);

// How the publisher's files are made (fs::NewFile): kTempPrefix and a random number, created
// exclusively, drawn again a few times on a clash.
fs::NewFile::Options newFileOptions(fs::Flush flush);

// The manifest that a manifest file holds (its first JSON value), decoded by the launcher's own
// rules.
Result<manifest> decodeManifestFile(std::string_view bytes);

// 64 lower-case hexadecimal characters: a digest, and so a safe name for an object.
bool isDigest(std::string_view text);

// One error naming several problems, one a line (the entry point prints each line on its own).
Error problemList(const std::vector<std::string>& problems);

// What a run returns when it stops because it was asked to (Ctrl+C, SIGTERM): see platform/interrupt.h.
Error interruptedError();
// interruptedError() when a request to stop has arrived; checked between files and chunks.
Status stopIfAsked();

// What a run knew of the release its site served when it stopped.
struct ServedNote {
  bool read = false;                   // false: it stopped before reading the site
  std::optional<std::string> version;  // nullopt: the site served no release
};

// The one line of a run stopped on request, once it has taken back what it wrote and let the site
// go: "interrupted; the site still serves release X" (read now, without the lock, when the run had
// not read it), then "; " and `more` when given.
Error interruptedLine(const std::string& siteRoot, const ServedNote& served, std::string_view more = {});

// What promote, prune, resign, deploy and verify have in common with release on a request to stop:
// `run` goes on with requests watched (platform/interrupt.h) and stops where it checks for one
// (stopIfAsked), noting what the site served and anything more to say; its temporary files and its
// lock are gone by the time it returns, and its stop comes back as interruptedLine's one line.
struct StopNote {
  ServedNote served;
  std::string more;
};
Status watchingStops(const std::string& siteRoot, const std::function<Status(StopNote&)>& run);

// The refusal of a run on the site at `root` while another publisher holds it.
std::string inUseMessage(const std::string& root);

// Seconds since 1970-01-01T00:00:00Z, from the system's clock.
std::int64_t nowSeconds();

// A site held by this publisher, its lock taken, until the object goes away. Until commit(), the
// run has changed nothing: the object going away removes again what open() created (the lock file,
// the state folder, the site folder itself), so that a refusal, wherever it returns, leaves the
// site byte for byte as it was.
class Site {
 public:
  enum class IfMissing { create, refuse };

  // Takes the site at `root` for this publisher and reads the release it serves. A missing site
  // is created (with its parents) or refused; a second publisher on the same site is refused while
  // this one holds it, after trying for half a second (so that status's look never refuses one).
  static Result<Site> open(const std::string& root, IfMissing ifMissing);
  // The site at `root` for reading only: no lock kept (only looked at, by a shared lock given back
  // at once) and nothing created or changed, so that it never waits for a publisher nor holds one
  // up. A missing site is refused, or with
  // IfMissing::create read as an empty one (what a first release would find). Never to be written.
  static Result<Site> inspect(const std::string& root, IfMissing ifMissing);
  // inspect(): whether a publisher held the site's lock then, so that what is read may be changing.
  bool anotherRunHolds() const { return heldElsewhere_; }

  Site(Site&& other) noexcept;
  Site& operator=(Site&&) = delete;
  ~Site();

  // From here on the run changes the site: what open() created stays, whatever happens next.
  void commit() { committed_ = true; }
  // For a run stopped on request once it has taken back everything it wrote: what open() created
  // goes after all, as far as it is still the run's own (the lock file; the state folder and the
  // site folder only when empty).
  void takeBack() { abandon(); }

  // A path inside the site, given with "/" between folders.
  std::string path(std::string_view relative) const;
  const std::string& root() const { return root_; }

  // The release the site served when it was opened (manifest.json): nullopt when it serves none;
  // an error when the file could not be read or holds no manifest.
  const Result<std::optional<manifest>>& current() const { return current_; }
  // The same, as a stopped run names it (interruptedLine).
  ServedNote servedNote() const;
  // manifest.json's bytes as read then; nullopt when missing or unreadable.
  const std::optional<std::string>& currentFile() const { return currentFile_; }
  // The same release as the publisher reads it, every key kept: nullopt when the site serves none.
  Result<std::optional<manifest>> currentValue() const;

  // Removes the temporary files that a publisher killed part-way left behind, and says so in the
  // report (report::say). Only call once every refusal is decided: it changes the site.
  Status removeLeftovers();

  // The file at `relative`, nullopt when missing.
  Result<std::optional<std::string>> read(std::string_view relative) const;
  // The versions of every archived release (updates/releases/VERSION.json), in byte order.
  Result<std::vector<std::string>> versions() const;
  // The history, empty when the site has none yet; an error when it cannot be read.
  Result<History> history() const;
  // Adds `events` at the end of the history.
  Status record(const std::vector<HistoryEvent>& events);

  // Makes the release whose manifest file is `manifestFile` the one the site serves:
  // manifest.json.gz first, manifest.json last, each left alone when it already holds those bytes.
  // `compressed`, when given, is gzipDeterministic(manifestFile) made beforehand. True when anything
  // was written.
  Result<bool> serve(std::string_view manifestFile, const std::string* compressed = nullptr);
  // Whether the site serves exactly `manifestFile` in both manifests already.
  Result<bool> serves(std::string_view manifestFile) const;

  // What keeps the release `release` from being served: each object it names (releaseObjects) that the
  // site lacks, or holds with another size, one line each, or why it names no object of this site.
  // Empty when every object is there.
  std::vector<std::string> missingObjects(const manifest& release) const;

 private:
  explicit Site(std::string root) : root_(std::move(root)) {}
  // Removes what open() created and lets the lock go.
  void abandon();
  // Reads manifest.json into current_, currentFile_ and currentValue_.
  void readCurrent();

  std::string root_;
  std::optional<fs::FileLock> lock_;
  Result<std::optional<manifest>> current_ = std::optional<manifest>();
  std::optional<std::string> currentFile_;
  // The publisher's reading of currentFile_, made once with current_; nullopt with currentFile_.
  std::optional<Result<manifest>> currentValue_;
  // What open() created, for abandon() to remove unless the run commits.
  bool createdRoot_ = false;
  bool createdStateFolder_ = false;
  bool createdLockFile_ = false;
  bool committed_ = false;
  bool heldElsewhere_ = false;
};

}  // namespace qm::publish
