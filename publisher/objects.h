#pragma once
// The files of an export, hashed and, where the site lacks their content, copied into the site's
// objects: each file read as few times as possible, and an object never holding other bytes than
// its name says, since nothing ever rewrites it.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "core/chunk_index.h"
#include "publisher/rules/site_layout.h"
#include "publisher/site.h"

namespace qm::publish {

// One file of an export to hash.
struct HashJob {
  std::string root;       // the export
  std::string name;       // its name in the release: its path below `root`
  fs::Identity identity;  // the file the export's walk saw there; any other is refused
  bool copy = false;      // copy its bytes as an object in the same read (unless the site has them)
  bool index = false;     // cut it into chunks in the same read, for its chunk index
};

// The refusal of a file that is no longer what the export's walk saw, or changed while it was read.
std::string changedMessage(std::string_view name);

// Hashes export files, copies the new contents into temporary files of the site's objects folder,
// and at the end puts the new objects in place together. Temporary files not committed are removed
// when the object goes away.
class ObjectWriter {
 public:
  // `progress` is given every chunk read, and an empty one when a file has been read to its end,
  // for a meter (one call at a time).
  ObjectWriter(Site& site, std::function<void(std::span<const char>)> progress);
  ~ObjectWriter();
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // Every job's digest and size (and chunk index, when asked), in the jobs' order, each file read
  // once; a copy is kept as a
  // waiting object when the site has no whole object of that content yet (nor this run), and
  // removed at once otherwise. Several files are read at a time, on as many threads as the machine has cores
  // (at most 4). The first failure in the jobs' order is the one returned.
  Result<std::vector<manifestFile>> process(const std::vector<HashJob>& jobs);

  // Whether the site has an object of this content whole (a file of its size), or this run has one
  // waiting. An object of another size is what a copy cut short or a damaged disk leaves: no client
  // can use it, and the run writes it again.
  bool has(std::string_view sha256, std::int64_t size) const;

  // The bytes of a chunk index this run built (process, with `index`), by its digest; nullptr for
  // any other.
  const std::string* builtIndex(std::string_view sha256) const;

  // Keeps every chunk index this run built that the site lacks as a waiting object, to be put in
  // place by commit() with the files' objects (a dry run never calls it).
  Status keepIndexes();

  // Puts every waiting object in place: all flushed to disk first, then each renamed into its
  // folder (over an object of another size), then the folders flushed. After this returns, every object of the run is
  // on the disk under its name.
  Status commit();

  // Takes back what the run wrote, when it stops before any manifest names it: the waiting objects,
  // the objects commit() put where nothing was before, and the folders made for them (when empty).
  // An object that was there before, even of another size, stays as it now is.
  void withdraw();

  // New objects written by this run (after commit): how many, how many bytes.
  std::size_t objectsWritten() const { return written_; }
  std::int64_t bytesWritten() const { return writtenBytes_; }

 private:
  Result<manifestFile> read(const HashJob& job, std::vector<char>& buffer, fs::NewFile* copy);
  // Encodes the index of a file read, keeps its bytes in built_ and names it in `file`.
  void addIndex(manifestFile& file, std::vector<chunking::Chunk> chunks);
  Result<manifestFile> hashAndCopy(const HashJob& job, std::vector<char>& buffer);
  // makeDirectories, noting each folder it made (for withdraw()).
  Status makeFolders(const std::string& folder);

  Site& site_;
  std::function<void(std::span<const char>)> progress_;
  std::mutex progressMutex_;
  mutable std::mutex waitingMutex_;
  std::map<std::string, std::pair<std::string, std::int64_t>, std::less<>> waiting_;  // digest -> temp, size
  std::map<std::string, std::string, std::less<>> built_;  // index digest -> its bytes (waitingMutex_)
  std::vector<std::string> createdObjects_;                // by commit(), where nothing was before
  std::vector<std::string> createdFolders_;                // outermost first
  std::size_t written_ = 0;
  std::int64_t writtenBytes_ = 0;
};

}  // namespace qm::publish
