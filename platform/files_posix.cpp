// The file system on POSIX (Linux first: syncfs, O_CLOEXEC everywhere).
//
// Traps this file works around:
// - A walk or a removal that goes by full paths can be sent elsewhere by a folder that is swapped
//   for a link half-way. Both work relative to opened folders instead (openat, fstatat, unlinkat),
//   and open every folder with O_NOFOLLOW, so a link is never entered, whatever happens meanwhile.
// - A rename is durable only once the folder that holds it is flushed, not the file alone: hence
//   flushDirectory beside the flush of a new file (Flush::dataAndFolder).
// - Calls interrupted by a signal (EINTR) are repeated; close() is not, as Linux has closed the
//   descriptor already.

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/files.h"

namespace qm::fs {
namespace {

std::string systemMessage(int code) { return std::generic_category().message(code); }

// "<op> <path>: <system message>".
Error osError(std::string_view op, std::string_view path, int code) {
  std::string message(op);
  message += ' ';
  message += path;
  message += ": ";
  message += systemMessage(code);
  Error e(message);
  if (code == ENOSPC || code == EDQUOT) e.markCause(Error::Cause::diskFull, std::string(path));
  if (code == EROFS || code == EACCES || code == EPERM) e.markCause(Error::Cause::noWriteAccess, std::string(path));
  return e;
}

// A path for the C calls, which want a terminating NUL that a string_view need not have.
std::string cPath(std::string_view path) { return std::string(path); }

// Repeats a call that a signal interrupted.
template <class Call>
auto retrying(Call call) {
  for (;;) {
    auto result = call();
    if (result != -1 || errno != EINTR) return result;
  }
}

// Closes a descriptor when it goes out of scope.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Fd& operator=(Fd&& o) noexcept {
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_ = -1;
};

Kind kindOf(mode_t mode) {
  if (S_ISLNK(mode)) return Kind::link;
  if (S_ISDIR(mode)) return Kind::directory;
  if (S_ISREG(mode)) return Kind::file;
  return Kind::other;
}

// Folders report 0 bytes, as they do on Windows: what a folder's own record takes on the disk says
// nothing about what it holds.
std::int64_t sizeOf(const struct stat& st) { return S_ISDIR(st.st_mode) ? 0 : static_cast<std::int64_t>(st.st_size); }

Identity identityOf(const struct stat& st) {
  Identity id;
  id.volume = static_cast<std::uint64_t>(st.st_dev);
  auto inode = static_cast<std::uint64_t>(st.st_ino);
  for (std::size_t i = 0; i < 8; ++i) id.file[i] = static_cast<std::uint8_t>(inode >> (8 * i));
  return id;
}

Result<FileInfo> examine(std::string_view path, bool followLink) {
  struct stat st {};
  std::string p = cPath(path);
  int rc = followLink ? ::stat(p.c_str(), &st) : ::lstat(p.c_str(), &st);
  if (rc != 0) return fail(osError(followLink ? "stat" : "lstat", path, errno));
  return FileInfo{kindOf(st.st_mode), sizeOf(st)};
}

// The names in the folder open at `dirFd` ("." and ".." left out), in the order the system gives
// them. `error` is set when reading broke off; `names` keeps what came before.
struct Names {
  std::vector<std::string> names;
  int error = 0;
};
Names readNames(int dirFd) {
  Names out;
  // fdopendir takes over the descriptor it is given; a duplicate leaves the caller's open.
  int copy = fcntl(dirFd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) {
    out.error = errno;
    return out;
  }
  DIR* dir = fdopendir(copy);
  if (dir == nullptr) {
    out.error = errno;
    ::close(copy);
    return out;
  }
  rewinddir(dir);  // the duplicate shares its position with dirFd, which may have been read before
  for (;;) {
    errno = 0;
    dirent* entry = readdir(dir);
    if (entry == nullptr) {
      out.error = errno;
      break;
    }
    std::string_view name(entry->d_name);
    if (name == "." || name == "..") continue;
    out.names.emplace_back(name);
  }
  closedir(dir);
  return out;
}

// Opens the folder `name` inside the folder `dirFd` (AT_FDCWD for a path of its own) without
// following a link at its last component.
int openFolderAt(int dirFd, const std::string& name) {
  return retrying([&] { return ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
}

std::string childPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.empty() && out.back() != '/') out += '/';
  out += name;
  return out;
}

}  // namespace

Result<FileInfo> stat(std::string_view path) { return examine(path, true); }
Result<FileInfo> lstat(std::string_view path) { return examine(path, false); }

Result<std::int64_t> freeSpace(std::string_view path) {
  struct statvfs st {};
  if (::statvfs(cPath(path).c_str(), &st) != 0) return fail(osError("statvfs", path, errno));
  return static_cast<std::int64_t>(st.f_bavail) * static_cast<std::int64_t>(st.f_frsize);
}

Status makeDirectories(std::string_view path) {
  std::string p = cPath(path);
  if (p.empty()) return fail(osError("mkdir", path, ENOENT));
  // Every prefix that ends before a '/', then the whole path; existing folders are passed over.
  for (std::size_t end = p.find('/', 1);; end = p.find('/', end + 1)) {
    std::string prefix = p.substr(0, end);
    bool last = end == std::string::npos;
    if (!prefix.empty() && prefix.back() != '/' && ::mkdir(prefix.c_str(), 0777) != 0) {
      int code = errno;
      struct stat st {};
      // EEXIST on a folder (or a link to one) is fine; any other refusal (EACCES on a folder that
      // is already there, for one) is fine too when the folder exists.
      if (::stat(prefix.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        if (code == EEXIST) code = ENOTDIR;
        return fail(osError("mkdir", last ? path : std::string_view(prefix), code));
      }
    }
    if (last) return {};
  }
}

Listing listDirectory(std::string_view path) {
  Listing listing;
  Fd dir(retrying([&] { return ::open(cPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir.valid()) {
    listing.error = osError("open", path, errno);
    return listing;
  }
  Names names = readNames(dir.get());
  for (std::string& name : names.names) {
    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // removed since the folder was read: no longer an entry
      listing.error = osError("lstat", childPath(path, name), errno);
      break;
    }
    listing.entries.push_back(DirEntry{std::move(name), kindOf(st.st_mode), sizeOf(st)});
  }
  if (names.error != 0 && !listing.error) listing.error = osError("readdir", path, names.error);
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return listing;
}

// File keeps its descriptor in the header's opaque pointer (a HANDLE on Windows): the descriptor
// plus one, so that descriptor 0 is not taken for "closed" (nullptr). Never dereferenced.
namespace {
void* toHandle(int fd) {
  return reinterpret_cast<void*>(static_cast<std::uintptr_t>(fd) + 1);  // NOLINT(performance-no-int-to-ptr)
}
int fdOf(void* handle) { return static_cast<int>(reinterpret_cast<std::uintptr_t>(handle) - 1); }

Result<int> openFile(std::string_view path, int flags) {
  int fd = retrying([&] { return ::open(cPath(path).c_str(), flags | O_CLOEXEC, 0666); });
  if (fd < 0) return fail(osError("open", path, errno));
  return fd;
}
}  // namespace

Result<File> File::openRead(std::string_view path) {
  auto fd = openFile(path, O_RDONLY);
  if (!fd) return std::unexpected(fd.error());
  File file(toHandle(*fd), std::string(path));
  // open() takes a folder for reading, and only read() refuses it; Windows refuses it here.
  struct stat st {};
  if (::fstat(*fd, &st) != 0) return fail(osError("open", path, errno));
  if (S_ISDIR(st.st_mode)) return fail(osError("open", path, EISDIR));
  return file;
}
Result<std::optional<File>> File::openInTree(std::string_view root, std::string_view relative,
                                             const Identity& expected) {
  std::string shown = childPath(root, relative);
  // Not the file the walk saw: a link (ELOOP), a file where a folder was (ENOTDIR), nothing there.
  auto refused = [&](std::string_view op, int code) -> Result<std::optional<File>> {
    if (code == ELOOP || code == ENOTDIR || code == ENOENT) return std::optional<File>();
    return fail(osError(op, shown, code));
  };
  Fd dir(retrying([&] { return ::open(cPath(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir.valid()) return refused("open", errno);
  std::string_view rest = relative;
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
    Fd sub(openFolderAt(dir.get(), std::string(rest.substr(0, slash))));
    if (!sub.valid()) return refused("open", errno);
    dir = std::move(sub);
  }
  std::string name(rest);
  // Looked at before it is opened: opening a device can do things (a tape rewinds).
  struct stat st {};
  if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return refused("lstat", errno);
  if (!S_ISREG(st.st_mode) || identityOf(st) != expected) return std::optional<File>();
  int fd = retrying(
      [&] { return ::openat(dir.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC); });
  if (fd < 0) return refused("open", errno);
  File file(toHandle(fd), shown);
  // And again once open: it may have been swapped between the look and the open.
  if (::fstat(fd, &st) != 0) return fail(osError("stat", shown, errno));
  if (!S_ISREG(st.st_mode) || identityOf(st) != expected) return std::optional<File>();
  // O_NONBLOCK is for the open alone; a regular file's reads never wait anyway.
  if (int flags = ::fcntl(fd, F_GETFL); flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
  return std::optional<File>(std::move(file));
}

File::File(File&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)), path_(std::move(other.path_)) {}
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_) ::close(fdOf(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
    path_ = std::move(other.path_);
  }
  return *this;
}
File::~File() {
  if (handle_) ::close(fdOf(handle_));
}

Result<std::size_t> File::read(std::span<char> buffer) {
  if (!handle_) return fail("read " + path_ + ": file already closed");
  ssize_t got = retrying([&] { return ::read(fdOf(handle_), buffer.data(), buffer.size()); });
  if (got < 0) return fail(osError("read", path_, errno));
  return static_cast<std::size_t>(got);
}

Result<std::size_t> File::readAt(std::int64_t offset, std::span<char> buffer) {
  if (!handle_) return fail("read " + path_ + ": file already closed");
  if (offset < 0) return fail(osError("read", path_, EINVAL));
  ssize_t got = retrying([&] { return ::pread(fdOf(handle_), buffer.data(), buffer.size(), offset); });
  if (got < 0) return fail(osError("read", path_, errno));
  return static_cast<std::size_t>(got);
}

namespace {

// All of `data` to the open descriptor, however many writes it takes.
Status writeAllTo(int fd, const std::string& path, std::span<const char> data) {
  while (!data.empty()) {
    ssize_t wrote = retrying([&] { return ::write(fd, data.data(), data.size()); });
    if (wrote < 0) return fail(osError("write", path, errno));
    data = data.subspan(static_cast<std::size_t>(wrote));
  }
  return {};
}

}  // namespace

Status File::close() {
  if (!handle_) return fail("close " + path_ + ": file already closed");
  int fd = fdOf(std::exchange(handle_, nullptr));
  // EINTR is no failure here: Linux has released the descriptor before the signal is reported.
  if (::close(fd) != 0 && errno != EINTR) return fail(osError("close", path_, errno));
  return {};
}

Result<std::optional<NewFile>> NewFile::createAt(std::string path, const Options& options) {
  // O_EXCL refuses any entry of that name, a link included (never followed: O_NOFOLLOW says so too).
  int fd = retrying(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, options.mode & 07777); });
  if (fd < 0) {
    if (errno == EEXIST) return std::optional<NewFile>();
    return fail(osError("open", path, errno));
  }
  return std::optional<NewFile>(NewFile(toHandle(fd), std::move(path), options));
}

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)),
      mode_(other.mode_),
      flush_(other.flush_),
      owned_(std::exchange(other.owned_, false)) {}

NewFile::~NewFile() { discard(); }

void NewFile::discard() {
  if (handle_) ::close(fdOf(std::exchange(handle_, nullptr)));
  if (std::exchange(owned_, false)) ::unlink(path_.c_str());
}

Status NewFile::write(std::span<const char> data) {
  if (!handle_) return fail("write " + path_ + ": file already closed");
  return writeAllTo(fdOf(handle_), path_, data);
}

Status NewFile::keep() {
  if (!handle_) return fail("close " + path_ + ": file already closed");
  if (flush_ != Flush::none && retrying([&] { return ::fsync(fdOf(handle_)); }) != 0)
    return fail(osError("fsync", path_, errno));
  int fd = fdOf(std::exchange(handle_, nullptr));
  if (::close(fd) != 0 && errno != EINTR) return fail(osError("close", path_, errno));
  return {};
}

Status flushDirectory(std::string_view path) {
  Fd dir(retrying([&] { return ::open(cPath(path).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir.valid()) return fail(osError("open", path, errno));
  if (retrying([&] { return ::fsync(dir.get()); }) != 0) return fail(osError("fsync", path, errno));
  return {};
}

namespace {

Status flushEach(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    Fd fd(retrying([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
    if (!fd.valid()) return fail(osError("open", path, errno));
    if (retrying([&] { return ::fsync(fd.get()); }) != 0) return fail(osError("fsync", path, errno));
  }
  return {};
}

}  // namespace

Status flushAll(const std::vector<std::string>& paths) {
#ifdef __linux__
  // A few paths are flushed one by one: that waits for their own bytes only, where syncfs also waits
  // for everything else dirty on the file system (a build writing beside a release of a few large
  // files made it twice as slow). Past kFewPaths the journal commit that each flush costs (about
  // 2 ms on a virtual disk: 20 s for 10,000 files) outweighs that, and one syncfs per file system
  // writes back all of them at the cost of the writing back itself (0.2 s for those 10,000).
  constexpr std::size_t kFewPaths = 64;
  if (paths.size() <= kFewPaths) return flushEach(paths);
  // One stat per folder, not per file: the thousands of files of one folder are on one file system
  // (a path after the first of its folder is not even looked up).
  std::vector<dev_t> done;
  std::vector<std::string> seenFolders;
  for (const std::string& path : paths) {
    std::size_t slash = path.rfind('/');
    std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash);
    if (std::find(seenFolders.begin(), seenFolders.end(), folder) != seenFolders.end()) continue;
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return fail(osError("stat", path, errno));
    seenFolders.push_back(std::move(folder));
    if (std::find(done.begin(), done.end(), st.st_dev) != done.end()) continue;
    Fd fd(retrying([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK); }));
    if (!fd.valid()) return fail(osError("open", path, errno));
    if (::syncfs(fd.get()) != 0) return fail(osError("syncfs", path, errno));
    done.push_back(st.st_dev);
  }
  return {};
#else
  return flushEach(paths);
#endif
}

Result<std::optional<FileLock>> FileLock::tryAcquire(std::string_view path) {
  std::string p = cPath(path);
  // flock belongs to the open file, and the system drops it when the last descriptor closes, which
  // a killed process's do. The file may be removed by a holder on its way out (a first publication
  // that was refused takes its lock file with it): a lock won on a file that is no longer the one
  // at `path` keeps nobody out, so it is given up and taken again on the file now there.
  for (int attempt = 0; attempt < 100; ++attempt) {
    Fd fd(retrying([&] { return ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644); }));
    if (!fd.valid()) return fail(osError("open", path, errno));
    if (retrying([&] { return ::flock(fd.get(), LOCK_EX | LOCK_NB); }) != 0) {
      if (errno == EWOULDBLOCK) return std::optional<FileLock>();
      return fail(osError("flock", path, errno));
    }
    struct stat held {
    }, named{};
    if (::fstat(fd.get(), &held) != 0) return fail(osError("stat", path, errno));
    if (::lstat(p.c_str(), &named) != 0) {
      if (errno == ENOENT) continue;
      return fail(osError("lstat", path, errno));
    }
    if (held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return std::optional<FileLock>(FileLock(toHandle(fd.release())));
  }
  return fail("lock " + p + ": the lock file keeps being replaced");
}

Result<bool> FileLock::heldByOther(std::string_view path) {
  std::string p = cPath(path);
  Fd fd(retrying([&] { return ::open(p.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK); }));
  if (!fd.valid()) {
    if (errno == ENOENT) return false;
    return fail(osError("open", path, errno));
  }
  if (retrying([&] { return ::flock(fd.get(), LOCK_SH | LOCK_NB); }) != 0) {
    if (errno == EWOULDBLOCK) return true;
    return fail(osError("flock", path, errno));
  }
  return false;  // closing the descriptor gives the shared lock back
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_) ::close(fdOf(handle_));
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}
FileLock::~FileLock() {
  if (handle_) ::close(fdOf(handle_));  // closing the descriptor releases the lock
}

Status setPermissions(std::string_view path, unsigned mode) {
  if (::chmod(cPath(path).c_str(), static_cast<mode_t>(mode)) != 0) return fail(osError("chmod", path, errno));
  return {};
}

Result<std::int64_t> modifiedTime(std::string_view path) {
  struct stat st {};
  if (::stat(cPath(path).c_str(), &st) != 0) return fail(osError("stat", path, errno));
  return static_cast<std::int64_t>(st.st_mtim.tv_sec);
}

Status setModifiedTime(std::string_view path, std::int64_t seconds) {
  const struct timespec times[2] = {{static_cast<time_t>(seconds), 0}, {static_cast<time_t>(seconds), 0}};
  if (::utimensat(AT_FDCWD, cPath(path).c_str(), times, 0) != 0) return fail(osError("utimensat", path, errno));
  return {};
}

Status renameReplace(std::string_view from, std::string_view to) {
  if (::rename(cPath(from).c_str(), cPath(to).c_str()) != 0) {
    return fail(Error("rename " + std::string(from) + " " + std::string(to) + ": " + systemMessage(errno)));
  }
  return {};
}

Status removeFile(std::string_view path) {
  // A file's own permission bits do not stop its removal on POSIX; its folder's do, and that is
  // the folder's business, not this file's.
  if (::unlink(cPath(path).c_str()) != 0) return fail(osError("remove", path, errno));
  return {};
}

Status removeEmptyDirectory(std::string_view path) {
  if (::rmdir(cPath(path).c_str()) != 0) return fail(osError("remove", path, errno));
  return {};
}

namespace {

// Gives the owner read, write and search rights on the folder open at `fd`, which is about to be
// emptied: without them it can be neither listed nor emptied, and removeTree takes read-only
// entries like any other. A failure here shows in the steps that follow.
void openUp(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) == 0 && (st.st_mode & S_IRWXU) != S_IRWXU) ::fchmod(fd, (st.st_mode & 07777) | S_IRWXU);
}

// Opens the folder `name` in `parentFd` for removal. A folder that refuses to be read is opened up
// by name first; AT_SYMLINK_NOFOLLOW makes sure that a link put there meanwhile is not followed
// to some other folder (glibc refuses to change a link's own bits).
int openForRemoval(int parentFd, const std::string& name) {
  int fd = openFolderAt(parentFd, name);
  if (fd >= 0 || errno != EACCES) return fd;
  struct stat st {};
  if (::fstatat(parentFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode) ||
      ::fchmodat(parentFd, name.c_str(), (st.st_mode & 07777) | S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) {
    errno = EACCES;
    return -1;
  }
  return openFolderAt(parentFd, name);
}

// Empties the folder open at `rootFd` (shown as `rootPath` in messages); returns the first failure,
// after trying everything. Depth first with a stack of its own, one descriptor per level open, so
// that no depth of folders can exhaust the call stack.
std::optional<Error> emptyFolder(int rootFd, const std::string& rootPath) {
  struct Frame {
    Fd owned;  // empty for the root, which the caller holds
    int fd = -1;
    std::string path;  // as shown in messages
    std::string name;  // in the folder above
    Names names;
    std::size_t next = 0;
    bool failed = false;  // something below could not be removed: the folder stays
  };
  std::optional<Error> first;
  auto note = [&](Frame& at, Error e) {
    at.failed = true;
    if (!first) first = std::move(e);
  };
  std::vector<Frame> stack;
  auto enter = [&](Fd owned, int fd, std::string path, std::string name) {
    openUp(fd);
    Frame& f =
        stack.emplace_back(Frame{std::move(owned), fd, std::move(path), std::move(name), readNames(fd), 0, false});
    if (f.names.error != 0) note(f, osError("readdir", f.path, f.names.error));
  };
  enter(Fd(), rootFd, rootPath, "");
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.names.names.size()) {
      Frame done = std::move(top);
      stack.pop_back();
      if (stack.empty()) break;
      Frame& above = stack.back();
      done.owned.reset();
      if (done.failed)
        above.failed = true;  // its error is noted already
      else if (::unlinkat(above.fd, done.name.c_str(), AT_REMOVEDIR) != 0)
        note(above, osError("remove", done.path, errno));
      continue;
    }
    const std::string& name = top.names.names[top.next++];
    std::string child = childPath(top.path, name);
    struct stat st {};
    if (::fstatat(top.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno != ENOENT) note(top, osError("lstat", child, errno));
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      Fd sub(openForRemoval(top.fd, name));
      if (!sub.valid()) {
        note(top, osError("open", child, errno));
        continue;
      }
      int fd = sub.get();
      enter(std::move(sub), fd, std::move(child), name);  // `top` is not used after this
    } else if (::unlinkat(top.fd, name.c_str(), 0) != 0 && errno != ENOENT) {
      note(top, osError("remove", child, errno));
    }
  }
  return first;
}

bool endsInDot(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return path == "." || path.ends_with("/.");
}

}  // namespace

Status removeTree(std::string_view path) {
  if (endsInDot(path)) return fail("refuse " + std::string(path) + ": a path ending in \".\" is not removed");
  std::string p = cPath(path);
  struct stat st {};
  if (::lstat(p.c_str(), &st) != 0) {
    if (errno == ENOENT) return {};  // already gone
    return fail(osError("open", path, errno));
  }
  if (!S_ISDIR(st.st_mode)) return removeFile(path);  // a link goes as a link: unlink never follows
  Fd dir(openForRemoval(AT_FDCWD, p));
  if (!dir.valid()) return fail(osError("open", path, errno));
  if (auto failed = emptyFolder(dir.get(), p)) return fail(std::move(*failed));
  dir.reset();
  return removeEmptyDirectory(path);
}

namespace {

// Adds the entries below the folder open at `rootFd` (shown as `rootShown`) to `out`, depth first
// with a stack of its own; returns the error that cut the root's listing short, if any. A folder
// below whose contents could not be read in full carries its first error in its entry.
std::optional<Error> walkFolder(int rootFd, std::string_view rootShown, std::vector<WalkEntry>& out) {
  struct Frame {
    Fd owned;  // empty for the root, which the caller holds
    int fd = -1;
    std::string prefix;  // relative to the root, empty for the root
    std::string shown;
    std::size_t index = 0;  // of its entry in `out` (not for the root)
    Names names;
    std::size_t next = 0;
    std::optional<Error> error;
  };
  std::vector<Frame> stack;
  auto enter = [&](Fd owned, int fd, std::string prefix, std::string shown, std::size_t index) {
    Frame& f = stack.emplace_back(
        Frame{std::move(owned), fd, std::move(prefix), std::move(shown), index, readNames(fd), 0, std::nullopt});
    if (f.names.error != 0) f.error = osError("readdir", f.shown, f.names.error);
  };
  enter(Fd(), rootFd, "", std::string(rootShown), 0);
  for (;;) {
    Frame& top = stack.back();
    if (top.next == top.names.names.size()) {
      if (stack.size() == 1) return std::move(top.error);
      if (top.error) out[top.index].error = std::move(top.error);
      stack.pop_back();
      continue;
    }
    const std::string& name = top.names.names[top.next++];
    std::string relative = top.prefix;
    if (!relative.empty()) relative += '/';
    relative += name;
    struct stat st {};
    if (::fstatat(top.fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone since the folder was read
      if (!top.error) top.error = osError("lstat", childPath(top.shown, name), errno);
      continue;
    }
    out.push_back(WalkEntry{relative, kindOf(st.st_mode), sizeOf(st), identityOf(st), std::nullopt});
    if (!S_ISDIR(st.st_mode)) continue;
    std::size_t index = out.size() - 1;
    std::string childShown = childPath(top.shown, name);
    Fd sub(openFolderAt(top.fd, name));
    if (!sub.valid()) {
      int code = errno;
      // ELOOP/ENOTDIR: the folder was swapped for a link or a file after fstatat saw it.
      out[index].error = osError("open", childShown, code);
      continue;
    }
    int fd = sub.get();
    enter(std::move(sub), fd, std::move(relative), std::move(childShown), index);  // `top` is not used after this
  }
}

}  // namespace

Result<std::vector<WalkEntry>> walkTree(std::string_view root) {
  Fd dir(retrying([&] { return ::open(cPath(root).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir.valid()) return fail(osError("open", root, errno));
  std::vector<WalkEntry> entries;
  // The root has no entry to carry an error: a root not read in full fails the walk.
  if (auto failed = walkFolder(dir.get(), root, entries)) return fail(std::move(*failed));
  std::sort(entries.begin(), entries.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.path < b.path; });
  return entries;
}

Result<Identity> fileIdentity(std::string_view path) {
  struct stat st {};
  if (::lstat(cPath(path).c_str(), &st) != 0) return fail(osError("stat", path, errno));
  if (S_ISLNK(st.st_mode)) return fail(std::string(path) + ": a link (links are never followed)");
  if (!S_ISREG(st.st_mode)) return fail(std::string(path) + ": not a regular file");
  return identityOf(st);
}

Result<std::vector<Identity>> folderAndAbove(std::string_view path) {
#ifdef O_PATH
  // Only looked at, never read: a folder above that may be passed through but not listed (a home
  // folder of mode 711) is no obstacle.
  constexpr int kLookOnly = O_PATH;
#else
  constexpr int kLookOnly = O_RDONLY;
#endif
  Fd dir(retrying([&] { return ::open(cPath(path).c_str(), kLookOnly | O_DIRECTORY | O_CLOEXEC); }));
  if (!dir.valid()) return fail(osError("open", path, errno));
  std::vector<Identity> out;
  // ".." of an open folder is its real parent, across mounts; the top is its own parent.
  for (;;) {
    struct stat st {};
    if (::fstat(dir.get(), &st) != 0) return fail(osError("stat", path, errno));
    Identity id = identityOf(st);
    if (!out.empty() && out.back() == id) return out;
    out.push_back(id);
    if (out.size() > 65536) return fail("open " + std::string(path) + ": its folders above never end");
    Fd parent(retrying([&] { return ::openat(dir.get(), "..", kLookOnly | O_DIRECTORY | O_CLOEXEC); }));
    if (!parent.valid()) return fail(osError("open", path, errno));
    dir = std::move(parent);
  }
}

}  // namespace qm::fs
