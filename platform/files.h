#pragma once
// The file system, behind a small portable interface. Paths are UTF-8 text in the system's own form
// (Windows paths on Windows, POSIX paths elsewhere); a relative path is taken relative to the
// working directory. Errors read "<op> <path>: <system message>".

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::fs {

// link: a symbolic link, or on Windows any name-surrogate reparse point (a junction too);
// other: a device, pipe or socket.
enum class Kind { file, directory, link, other };

struct FileInfo {
  Kind kind;
  std::int64_t size;
};

struct DirEntry {
  std::string name;
  Kind kind;
  std::int64_t size;  // of the entry itself (for a link, the link's own size)
};

// Examine a path following a final link (stat) or not (lstat).
Result<FileInfo> stat(std::string_view path);
Result<FileInfo> lstat(std::string_view path);

// Create a directory and every missing parent; an existing directory is fine.
Status makeDirectories(std::string_view path);

// The entries of a directory ("." and ".." left out), sorted in ascending byte order of names.
// When the listing breaks off part-way, `entries` holds what was read before the error.
struct Listing {
  std::vector<DirEntry> entries;
  std::optional<Error> error;
};
Listing listDirectory(std::string_view path);

// An open file, closed when it goes out of scope (a failure then is ignored: call close() to see it).
class File {
 public:
  static Result<File> openRead(std::string_view path);
  // Creates the file only if nothing of that name exists; opened for reading and writing.
  static Result<File> createExclusive(std::string_view path);
  // Creates or truncates the file for writing.
  static Result<File> createOrTruncate(std::string_view path);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Bytes read, 0 at the end of the file.
  Result<std::size_t> read(std::span<char> buffer);
  Status writeAll(std::span<const char> data);
  // Returns once everything written so far is on the disk (fsync), not only in the system's cache.
  Status flush();
  Status close();

 private:
  File(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
};

// Makes the entries of a directory durable (a file created, renamed or removed in it), as
// File::flush does for a file's bytes; where the system has no such call it does nothing.
Status flushDirectory(std::string_view path);

// Copies the bytes of the regular file `from` (a final link followed) into a new file `to`, created
// only if nothing of that name exists, and flushes the copy to disk before returning. A copy that
// fails part-way is removed again; an existing `to` is an error and stays as it was.
Status copyFile(std::string_view from, std::string_view to);

// Makes durable, in one go, the bytes of the files and the entries of the folders named in `paths`
// (as File::flush and flushDirectory do one at a time). Where the system can flush a whole file
// system in one call (Linux: syncfs) it does that once per file system, which costs as much as the
// writing back itself, where thousands of single flushes cost a disk round trip each. There, the
// entries of one folder count as one file system: only the first of them is examined.
Status flushAll(const std::vector<std::string>& paths);

// An exclusive lock on a file, held until the object goes away or the process ends, however it
// ends: the system releases it, so a killed holder never leaves it taken. Advisory: it keeps out
// only those who take the same lock.
class FileLock {
 public:
  // Takes the lock on the file at `path`, which is created empty when missing (a link there is
  // refused). Nullopt when someone else holds it; the call never waits.
  static Result<std::optional<FileLock>> tryAcquire(std::string_view path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(void* handle) : handle_(handle) {}
  void* handle_;
};

// Permission bits: on Windows only the read-only attribute follows them (set when no write bit).
Status setPermissions(std::string_view path, unsigned mode);
// Rename over the destination, replacing a file that is already there.
Status renameReplace(std::string_view from, std::string_view to);
// Delete one file (clearing its read-only mark if that is what stops it) or one empty directory.
Status removeFile(std::string_view path);
Status removeEmptyDirectory(std::string_view path);

// Delete a file, or a directory with everything below it. A missing path counts as removed.
// Read-only entries go like any other (on POSIX, a folder its owner may not change or read is
// opened up first); symbolic links and junctions are removed as links and never entered. A
// failure does not stop the rest: the first one is returned once everything has been tried
// ("<step> <path>: <message>"), and every folder that still holds something stays.
// A path whose last element is "." is refused before anything is touched.
Status removeTree(std::string_view path);

// One entry found by walkTree.
struct WalkEntry {
  std::string path;  // relative to the root, "/" between folders
  Kind kind;
  std::int64_t size;  // of the entry itself: a file's bytes, a link's own size, 0 for a folder
  // Set on a folder whose contents could not be read in full: what was read is still listed.
  std::optional<Error> error;
};

// Every entry below `root`, folders included and the root itself left out, in one list sorted in
// ascending byte order of `path` ("a-b" before "a/b"). Links and special files below the root are
// reported as such, never followed or entered; the root is opened as given. Fails only when the
// root itself cannot be read in full as a folder.
Result<std::vector<WalkEntry>> walkTree(std::string_view root);

}  // namespace qm::fs
