#pragma once
// The file system, behind a small portable interface. Paths are UTF-8 text in the system's own form
// (Windows paths on Windows, POSIX paths elsewhere); a relative path is taken relative to the
// working directory. Errors read "<op> <path>: <system message>". What Windows alone offers is in
// platform/files_win32.h.

#include <array>
#include <cstdint>
#include <functional>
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

// Which file or folder a path names, as the system identifies it: the volume (Windows: its serial
// number; POSIX: the device) and the file's ID on that volume (the inode). Two paths with the same
// identity name the same file or folder, whatever links, "..", or second mounts lie between.
struct Identity {
  std::uint64_t volume = 0;
  std::array<std::uint8_t, 16> file{};
  friend bool operator==(const Identity&, const Identity&) = default;
};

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

// The identity of the regular file `path` names, a final link not followed: what File::openInTree
// checks a file given by its path against. A link, a folder or a special file is refused.
Result<Identity> fileIdentity(std::string_view path);

// Create a directory and every missing parent; an existing directory is fine.
Status makeDirectories(std::string_view path);

// The bytes this user may still write on the disk that holds `path` (an existing file or folder).
Result<std::int64_t> freeSpace(std::string_view path);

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
  // The regular file `relative` ("/" between names) below the folder `root` (opened as given, as
  // walkTree opens it), for reading, if it is still the file `expected` identifies (a walk's entry):
  // every folder on the way and the file itself are opened without following a link, and the file
  // without waiting for a writer (a FIFO) or touching a device. Nullopt when what is there now is not
  // that file: a link, a special file, a folder, another file, or nothing.
  static Result<std::optional<File>> openInTree(std::string_view root, std::string_view relative,
                                                const Identity& expected);

  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  // Bytes read, 0 at the end of the file.
  Result<std::size_t> read(std::span<char> buffer);
  // Bytes read from `offset` on (0 at or past the end), wherever earlier reads left off. Where the
  // next plain read() starts afterwards is left unsaid: a file is read one way or the other.
  Result<std::size_t> readAt(std::int64_t offset, std::span<char> buffer);
  Status close();

 private:
  File(void* handle, std::string path) : handle_(handle), path_(std::move(path)) {}
  void* handle_;
  std::string path_;
};

// Makes the entries of a directory durable (a file created, renamed or removed in it), as a new
// file's flush (Flush::data) does for its bytes; where the system has no such call it does nothing.
Status flushDirectory(std::string_view path);

// Makes durable, in one go, the bytes of the files and the entries of the folders named in `paths`
// (as a new file's flush and flushDirectory do one at a time). Where the system can flush a whole file
// system in one call (Linux: syncfs), it does that once per file system for many paths, which costs
// as much as the writing back itself, where thousands of single flushes cost a disk round trip
// each; a few paths are flushed one by one, so as not to wait for what others wrote. For many, the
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
  // Whether someone holds the lock on the file at `path`, asked without creating the file or
  // keeping a lock: a shared lock tried and given back at once. False when there is no such file.
  static Result<bool> heldByOther(std::string_view path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

 private:
  explicit FileLock(void* handle) : handle_(handle) {}
  void* handle_;
};

// How much of a new file is on the disk, not only in the system's cache, when it is done with.
enum class Flush {
  none,           // left to the system
  data,           // its bytes, before it gets its name
  dataAndFolder,  // and, once renamed, the folder that holds the name (flushDirectory)
};

// How a new file's temporary name is made: `prefix` and a random decimal 32-bit number. Only a
// name that is taken earns another draw, `attempts` in all; any other failure is returned at once.
struct TempName {
  std::string_view prefix;
  int attempts = 1;
  // The numbers tried; random when empty. Tests use it to fill a folder with the names it gives.
  std::function<std::uint32_t()> draw = {};
};

// The one way files are written: under a temporary name in the folder of their destination, then
// renamed over it, so that the destination holds the old bytes or the new ones, each whole. The
// temporary name is removed on every way out unless it was renamed or released.
// POSIX: created with O_EXCL and O_NOFOLLOW, with the permission bits asked (less the umask).
// Windows: created only where nothing of that name exists, others may read it but not delete or
// rename it, and it is marked for deletion until it is kept: a process that ends while it writes
// (killed, Ctrl+C, Ctrl+Break, the console closed) leaves nothing. The permission bits set only
// the read-only mark, when they hold no write bit.
class NewFile {
 public:
  struct Options {
    TempName name;
    unsigned mode = 0666;
    Flush flush = Flush::none;
  };

  // A new file in `folder`, open for writing.
  static Result<NewFile> create(std::string_view folder, const Options& options);

  NewFile(NewFile&& other) noexcept;
  NewFile& operator=(NewFile&&) = delete;
  NewFile(const NewFile&) = delete;
  NewFile& operator=(const NewFile&) = delete;
  // Removes the temporary name unless it was renamed or released.
  ~NewFile();

  const std::string& path() const { return path_; }
  Status write(std::span<const char> data);
  // Ends the writing and keeps the file, still under its temporary name: its bytes flushed when
  // asked, closed, and its permission bits set. On Windows it first takes the process's hand-over
  // (a console interruption waits for it until the file is renamed, released or removed) and clears
  // the deletion mark; it fails, leaving the mark, once the process has begun to end. The hand-over
  // is the thread's: a kept file is renamed, released or dropped on the thread that kept it.
  Status keep();
  // Renames the kept file over `destination` (renameReplace: a file or a link there is replaced, never
  // written through; a folder there refuses), then flushes the destination's folder when asked.
  Status renameOver(std::string_view destination);
  // Gives up the kept file's temporary name, which the caller renames or removes later.
  std::string release();

 private:
  NewFile(void* handle, std::string path, const Options& options)
      : handle_(handle), path_(std::move(path)), mode_(options.mode), flush_(options.flush) {}
  // One attempt at `path`: nullopt when the name is taken (per system).
  static Result<std::optional<NewFile>> createAt(std::string path, const Options& options);
  // Closes what is still open and removes the name (per system).
  void discard();

  void* handle_;
  std::string path_;
  unsigned mode_;
  Flush flush_;
  bool owned_ = true;      // the temporary name is still this object's to remove
  bool marked_ = false;    // Windows: the deletion mark was set (the file system took it)
  bool handOver_ = false;  // Windows: this thread holds the hand-over
};

// `bytes` as the file `path`, through a NewFile in the folder of `path`.
Status writeFile(std::string_view path, std::string_view bytes, const NewFile::Options& options);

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
  Identity identity;  // of a file or folder (File::openInTree checks a file against it)
  // Set on a folder whose contents could not be read in full: what was read is still listed.
  std::optional<Error> error;
};

// Every entry below `root`, folders included and the root itself left out, in one list sorted in
// ascending byte order of `path` ("a-b" before "a/b"). Links and special files below the root are
// reported as such, never followed or entered; the root is opened as given. Fails only when the
// root itself cannot be read in full as a folder ("open <root>: ..." when it is none).
Result<std::vector<WalkEntry>> walkTree(std::string_view root);

// The identities of the folder `path` names (links followed) and of every folder above it, up to
// the top of the file system, nearest first: where the folder really is, as the system places it,
// whatever links or ".." its text holds.
Result<std::vector<Identity>> folderAndAbove(std::string_view path);

}  // namespace qm::fs
