#pragma once
// The file system, behind a small portable interface. Paths are UTF-8 text in the system's own form
// (Windows paths on Windows, POSIX paths elsewhere); a relative path is taken relative to the
// working directory. Errors read "<op> <path>: <system message>".

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::fs {

// link: a symbolic link; on Windows also a junction, any other reparse point that is not a folder
// kept by a sync engine (cloud files), and a link the system cannot open as itself (Wine's view of
// a Unix link). Links are never entered, and are removed as themselves or not at all.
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

// Examine a path following a final link (stat) or not (lstat). Under Wine, lstat sees a Unix link to
// a folder as a link, but one to a file as the file it opens as.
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
  // A folder is refused ("open <path>: ...") on both systems.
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

// What follows, from here up to replaceFile() included, exists on Windows only: the launcher's
// removal and its temporary files, which no native program needs. From setPermissions() on, every
// function exists on both systems again.

// Which file or folder a path names, as the system identifies it: the volume's serial number and the
// file's ID on that volume. Two paths with the same identity name the same file or folder.
struct Identity {
  std::uint64_t volume = 0;
  std::array<std::uint8_t, 16> file{};
  friend bool operator==(const Identity&, const Identity&) = default;
};

// Called with each entry's path after its folder was listed and before the entry is opened; tests
// use it to change the tree in the middle of a removal.
using EntryHook = std::function<void(const std::string& path)>;

// A file or folder opened by its path without following a final link, and held open: what the
// system says it is, and the handle that a removal works from, so that what was judged is what goes.
class Pinned {
 public:
  // nullopt when nothing exists at `path`; "open <path>: <message>" when something does but cannot
  // be opened and examined.
  static Result<std::optional<Pinned>> open(std::string_view path);

  Pinned(Pinned&&) noexcept;
  Pinned& operator=(Pinned&&) noexcept;
  ~Pinned();

  const std::string& path() const;  // as given to open()
  Kind kind() const;
  std::int64_t size() const;  // of the entry itself, as its folder lists it
  const Identity& identity() const;
  // Where it really is: every link on the way resolved (not a final one), as a drive path (C:\...)
  // or a UNC path (\\server\share\...); in the system's own device form when it has neither.
  const std::string& finalPath() const;

  // Removes it, and everything below it when it is a folder, working from handles opened relative
  // to it, never from full paths resolved again: the semantics of removeTree() below.
  Status removeTree(const EntryHook& beforeEntry = {}) const;
  // Removes it alone: a file, a link as itself, or a folder only when it is empty (the system
  // refuses a folder that holds anything; nothing inside is ever touched).
  Status removeSelf() const;
  // True when anything below it (links are not entered) is a link, or is where a link was found.
  bool holdsLink() const;

 private:
  friend void removeLeftovers(std::string_view dir, const std::function<bool(std::string_view)>& isLeftover);
  struct State;
  explicit Pinned(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// The final form of a folder the way the system opens it, following every link (a redirected or
// linked profile folder gives its target), as a drive or UNC path; nullopt when it cannot be opened.
std::optional<std::string> finalPathOf(std::string_view path);

// Deletes, silently, the regular files directly in `dir` whose names `isLeftover` accepts: never a
// folder or link, never one that another program holds open without allowing its deletion.
void removeLeftovers(std::string_view dir, const std::function<bool(std::string_view name)>& isLeftover);

// A file written under a temporary name, marked for deletion from the moment it is created: if the
// process ends while it is being written (killed, Ctrl+C, Ctrl+Break, the console closed), nothing
// remains. Others may read it but not delete or rename it.
class TemporaryFile {
 public:
  // Creates `path` only if nothing of that name exists.
  static Result<TemporaryFile> create(std::string_view path);

  TemporaryFile(TemporaryFile&& other) noexcept;
  TemporaryFile& operator=(TemporaryFile&&) = delete;
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;
  // Still open: closed, and the mark deletes it. Releases the hand-over taken by close().
  ~TemporaryFile();

  const std::string& path() const { return path_; }
  Status write(std::span<const char> data);
  // Ends the writing and keeps the file: takes the process's hand-over (a console interruption
  // waits for it until this object is destroyed, so a rename done meanwhile completes), clears the
  // deletion mark and closes. Fails, leaving the mark, once the process has begun to end.
  Status close();

 private:
  TemporaryFile(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
  bool marked_ = false;    // the deletion mark was set (the file system took it)
  bool handOver_ = false;  // this thread holds the hand-over
};

// Writes `bytes` to a new file beside `path` and renames it over `path`: an existing link there is
// replaced, never written through; a read-only or locked file there stays and the call fails.
// Windows only (the launcher's uninstall script).
Status replaceFile(std::string_view path, std::string_view bytes);

// On both systems again from here.

// Permission bits: on Windows only the read-only attribute follows them (set when no write bit).
Status setPermissions(std::string_view path, unsigned mode);
// The time of the last change to a file's bytes (a final link followed), in whole seconds since
// 1970-01-01T00:00:00Z: what a web server makes its Last-Modified and, with the size, its ETag of.
Result<std::int64_t> modifiedTime(std::string_view path);
// Sets a file's modification (and access) time to `seconds` since 1970-01-01T00:00:00Z.
Status setModifiedTime(std::string_view path, std::int64_t seconds);
// Rename over the destination, replacing a file or a link that is already there (the link itself,
// never what it points to; Windows takes a link to a folder for the folder). A folder there, empty
// or not, is never replaced: the call fails and both stay. A read-only file there is replaced on
// POSIX, where a file's own bits do not guard its name (and under Wine); on Windows it stays and
// the call fails.
Status renameReplace(std::string_view from, std::string_view to);
// Delete one file (clearing its read-only mark if that is what stops it) or a link as itself, never
// what it points to: on Windows a link the system can only reach through (Wine's Unix links) is
// left and reported. A folder, empty or not, is refused ("remove <path>: ...") and stays.
Status removeFile(std::string_view path);
// Delete one empty folder. A folder that holds anything fails with "remove <path>: <the system's
// not-empty message>" and nothing inside is touched; a file, a link (a link to a folder included:
// it is never taken for a folder) and a missing path fail too, and stay as they were.
Status removeEmptyDirectory(std::string_view path);

// Delete a file, or a directory with everything below it. A missing path counts as removed.
// Read-only entries go like any other (on POSIX, a folder its owner may not change or read is
// opened up first); links are removed as links and never entered, and on Windows a link the system
// can only reach through (Wine's Unix links) is left and reported, and every entry is opened
// relative to its folder and must be what the listing showed. A failure does not stop the rest: the
// first one is returned once everything has been tried ("<step> <path>: <message>"), and every
// folder that still holds something stays. A path whose last element is "." is refused before
// anything is touched.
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
// root itself cannot be read in full as a folder ("open <root>: ..." when it is none).
Result<std::vector<WalkEntry>> walkTree(std::string_view root);

}  // namespace qm::fs
