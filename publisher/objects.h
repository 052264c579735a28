#pragma once
// The files of an export, hashed and, where the site lacks their content, copied into the site's
// objects: each file read as few times as possible, and an object never holding other bytes than
// its name says, since nothing ever rewrites it.

#include <cstdint>
#include <functional>
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "publisher/site.h"
#include "publisher/site_layout.h"

namespace qm::publish {

// Hashes export files, copies the new contents into temporary files of the site's objects folder,
// and at the end puts the new objects in place together. Temporary files not committed are removed
// when the object goes away.
class ObjectWriter {
 public:
  // `progress` is given every chunk read, for a meter.
  ObjectWriter(Site& site, std::function<void(std::span<const char>)> progress);
  ~ObjectWriter();
  ObjectWriter(const ObjectWriter&) = delete;
  ObjectWriter& operator=(const ObjectWriter&) = delete;

  // The file's digest and size, its bytes read once; nothing is written.
  Result<ReleaseFile> hash(const std::string& path, std::string name);
  // The same, while copying the bytes into a temporary object, kept when the site has no object of
  // that content yet (nor this run), removed at once otherwise.
  Result<ReleaseFile> hashAndCopy(const std::string& path, std::string name);
  // Whether the site has an object of this content, or this run has one waiting.
  bool has(std::string_view sha256) const;

  // Puts every waiting object in place: all flushed to disk first, then each renamed into its
  // folder, then the folders flushed. After this returns, every object of the run is on the disk
  // under its name.
  Status commit();

  // New objects written by this run (after commit): how many, how many bytes.
  std::size_t objectsWritten() const { return written_; }
  std::int64_t bytesWritten() const { return writtenBytes_; }

 private:
  Result<ReleaseFile> read(const std::string& path, std::string name, fs::File* copy);

  Site& site_;
  std::function<void(std::span<const char>)> progress_;
  std::vector<char> buffer_;
  std::map<std::string, std::pair<std::string, std::int64_t>, std::less<>> waiting_;  // digest -> temp, size
  std::size_t written_ = 0;
  std::int64_t writtenBytes_ = 0;
};

}  // namespace qm::publish
