// The file system on Win32. Everything that deletes works from handles: a folder is opened without
// following a final link, its entries are listed from that handle, and each entry is opened
// relative to it (NtCreateFile with RootDirectory) and checked against the listing before it is
// touched, so a folder or link swapped in meanwhile is never followed.
//
// Wine 8, which runs the launcher and its tests, shapes several choices here (each checked on it):
// - it ignores FILE_OPEN_REPARSE_POINT for its Unix symbolic links: opening one opens its target,
//   and deleting through that handle deletes the target. It lists a link to a folder as a reparse
//   point with tag 0 (no real reparse point has that tag), which is never opened; a link to a file
//   it lists as a plain file, and the open reveals it only by its final path, which is the target's.
//   So every opened entry must also lie where its folder listed it.
// - it lists a link with its target's file ID, so the ID check alone cannot see such a link;
// - FileIdExtdDirectoryInformation and FileDispositionInfoEx are missing: listings use
//   FileIdBothDirectoryInformation, and deletion clears the read-only mark before setting the
//   plain delete disposition, as Windows before 1809 needs anyway.

#include <windows.h>
#include <winternl.h>

#include <algorithm>

#include "base/text.h"
#include "base/unicode.h"
#include "base/winpath.h"
#include "platform/files_win32.h"
#include "platform/win32_util.h"

extern "C" {
NTSTATUS NTAPI NtQueryDirectoryFile(HANDLE file, HANDLE event, PVOID apcRoutine, PVOID apcContext,
                                    PIO_STATUS_BLOCK ioStatus, PVOID buffer, ULONG length,
                                    FILE_INFORMATION_CLASS infoClass, BOOLEAN returnSingleEntry,
                                    PUNICODE_STRING fileName, BOOLEAN restartScan);
NTSTATUS NTAPI RtlDosPathNameToNtPathName_U_WithStatus(PCWSTR dosName, PUNICODE_STRING ntName, PCWSTR* filePart,
                                                       PVOID reserved);
}

namespace qm::fs {
namespace {

using win32::apiPath;
using win32::osError;

// A folder kept by a sync engine (OneDrive's Files On-Demand and the like: IO_REPARSE_TAG_CLOUD and
// its sixteen variants) is the folder itself, not a way to another one, and is entered like any
// folder. Every other reparse point (symbolic links, junctions, mount points, tags nobody here
// knows, and Wine's tag 0) is a link: never entered, removed as itself or not at all.
bool isCloudFolder(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_DIRECTORY) && (tag & ~0x0000F000u) == 0x9000001Au;
}

Kind kindOf(DWORD attributes, DWORD tag) {
  if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) && !isCloudFolder(attributes, tag)) return Kind::link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return Kind::other;
  return Kind::file;
}

// Fills `out` and returns ERROR_SUCCESS, or returns the system's error code.
DWORD examineRaw(std::string_view path, bool followLink, FileInfo& out) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  win32::Handle h(CreateFileW(apiPath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING, flags,
                              nullptr));
  if (!h.valid()) return GetLastError();
  BY_HANDLE_FILE_INFORMATION info{};
  if (!GetFileInformationByHandle(h.get(), &info)) return GetLastError();
  FILE_ATTRIBUTE_TAG_INFO tagInfo{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tagInfo, sizeof tagInfo)) tagInfo.ReparseTag = 0;
  out.kind = followLink ? kindOf(info.dwFileAttributes & ~FILE_ATTRIBUTE_REPARSE_POINT, 0)
                        : kindOf(info.dwFileAttributes, tagInfo.ReparseTag);
  out.size = static_cast<std::int64_t>((static_cast<std::uint64_t>(info.nFileSizeHigh) << 32) | info.nFileSizeLow);
  return ERROR_SUCCESS;
}

Result<FileInfo> examine(std::string_view path, bool followLink) {
  FileInfo info{};
  if (DWORD code = examineRaw(path, followLink, info)) return fail(osError(followLink ? "stat" : "lstat", path, code));
  // Wine opens its Unix link to a folder as the folder, whatever the flags; its folder's listing
  // still shows the link (a reparse point with tag 0), and lstat goes by that.
  if (!followLink && info.kind == Kind::directory) {
    WIN32_FIND_DATAW data;
    win32::FindHandle find(
        FindFirstFileExW(apiPath(path).c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr, 0));
    if (find && (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) &&
        kindOf(data.dwFileAttributes, data.dwReserved0) == Kind::link)
      info = FileInfo{Kind::link, static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) |
                                                            data.nFileSizeLow)};
  }
  return info;
}

}  // namespace

Result<FileInfo> stat(std::string_view path) { return examine(path, true); }
Result<FileInfo> lstat(std::string_view path) { return examine(path, false); }

Result<std::int64_t> freeSpace(std::string_view path) {
  // The call takes a folder only: a file's is its own folder's.
  std::string folder(path);
  if (auto info = stat(path); info && info->kind != Kind::directory) folder = winpath::parent(path);
  ULARGE_INTEGER available{};
  if (!GetDiskFreeSpaceExW(apiPath(folder).c_str(), &available, nullptr, nullptr))
    return fail(osError("free space of", path, GetLastError()));
  return static_cast<std::int64_t>(available.QuadPart);
}

Status makeDirectories(std::string_view path) {
  if (auto info = stat(path)) {
    if (info->kind == Kind::directory) return {};
    return fail(osError("mkdir", path, ERROR_DIRECTORY));
  }
  std::string parentPath(path);
  while (!parentPath.empty() && winpath::isSeparator(parentPath.back())) parentPath.pop_back();
  while (!parentPath.empty() && !winpath::isSeparator(parentPath.back())) parentPath.pop_back();
  while (parentPath.size() > 1 && winpath::isSeparator(parentPath.back())) parentPath.pop_back();
  if (!parentPath.empty() && parentPath.size() > winpath::volumeName(parentPath).size() &&
      parentPath.size() < path.size()) {
    if (auto made = makeDirectories(parentPath); !made) return made;
  }
  if (!CreateDirectoryW(apiPath(path).c_str(), nullptr)) {
    DWORD code = GetLastError();
    if (auto info = lstat(path); info && info->kind == Kind::directory) return {};
    return fail(osError("mkdir", path, code));
  }
  return {};
}

Listing listDirectory(std::string_view path) {
  Listing listing;
  std::wstring pattern = apiPath(path);
  if (!pattern.empty() && pattern.back() != L'\\' && pattern.back() != L'/') pattern += L'\\';
  pattern += L'*';
  WIN32_FIND_DATAW data;
  win32::FindHandle find(FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                          FIND_FIRST_EX_LARGE_FETCH));
  if (!find) {
    listing.error = osError("open", path, GetLastError());
    return listing;
  }
  do {
    std::wstring_view name(data.cFileName);
    if (name == L"." || name == L"..") continue;
    DWORD tag = (data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) ? data.dwReserved0 : 0;
    listing.entries.push_back(DirEntry{
        win32::narrow(name), kindOf(data.dwFileAttributes, tag),
        static_cast<std::int64_t>((static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow)});
  } while (FindNextFileW(find.get(), &data));
  DWORD code = GetLastError();
  if (code != ERROR_NO_MORE_FILES) listing.error = osError("readdir", path, code);
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return listing;
}

namespace {
Result<File> openWith(std::string_view path, DWORD access, DWORD disposition, const char* op,
                      File (*make)(void*, std::string)) {
  HANDLE h = CreateFileW(apiPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(osError(op, path, GetLastError()));
  return make(h, std::string(path));
}

// All of `data` to the open file, in writes of at most 1 GiB (WriteFile takes a DWORD count).
Status writeAllTo(HANDLE handle, const std::string& path, std::span<const char> data) {
  while (!data.empty()) {
    DWORD wrote = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(handle, data.data(), want, &wrote, nullptr)) return fail(osError("write", path, GetLastError()));
    data = data.subspan(wrote);
  }
  return {};
}
}  // namespace

Result<File> File::openRead(std::string_view path) {
  return openWith(path, GENERIC_READ, OPEN_EXISTING, "open",
                  [](void* h, std::string p) { return File(h, std::move(p)); });
}

File::File(File&& other) noexcept : handle_(other.handle_), path_(std::move(other.path_)) { other.handle_ = nullptr; }
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (handle_) CloseHandle(handle_);
    handle_ = other.handle_;
    path_ = std::move(other.path_);
    other.handle_ = nullptr;
  }
  return *this;
}
File::~File() {
  if (handle_) CloseHandle(handle_);
}

Result<std::size_t> File::read(std::span<char> buffer) {
  if (!handle_) return fail("read " + path_ + ": file already closed");
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!ReadFile(handle_, buffer.data(), want, &got, nullptr)) {
    DWORD code = GetLastError();
    if (code == ERROR_BROKEN_PIPE || code == ERROR_HANDLE_EOF) return 0;
    return fail(osError("read", path_, code));
  }
  return got;
}

Result<std::size_t> File::readAt(std::int64_t offset, std::span<char> buffer) {
  if (!handle_) return fail("read " + path_ + ": file already closed");
  if (offset < 0) return fail(osError("read", path_, ERROR_NEGATIVE_SEEK));
  // On a handle opened for plain (synchronous) reads the offset in OVERLAPPED says where this read
  // starts, and the call still waits for it.
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(static_cast<std::uint64_t>(offset));
  at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(offset) >> 32);
  DWORD got = 0;
  DWORD want = static_cast<DWORD>(std::min<std::size_t>(buffer.size(), 1u << 30));
  if (!ReadFile(handle_, buffer.data(), want, &got, &at)) {
    DWORD code = GetLastError();
    if (code == ERROR_HANDLE_EOF) return 0;
    return fail(osError("read", path_, code));
  }
  return got;
}

Status File::close() {
  if (!handle_) return fail("close " + path_ + ": file already closed");
  HANDLE h = handle_;
  handle_ = nullptr;
  if (!CloseHandle(h)) return fail(osError("close", path_, GetLastError()));
  return {};
}

// NTFS journals its folders: an entry created or renamed is as durable as the journal, which the
// flush of any file on the volume (and the system's own flushes) carries to the disk. There is no
// call of its own for a folder's entries.
Status flushDirectory(std::string_view) { return {}; }

// Windows has no flush of a whole file system for an ordinary program (a volume handle needs an
// administrator), so each file is flushed on its own; folders need none (see flushDirectory).
Status flushAll(const std::vector<std::string>& paths) {
  for (const std::string& path : paths) {
    win32::Handle h(CreateFileW(apiPath(path).c_str(), GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return fail(osError("open", path, GetLastError()));
    DWORD attributes = GetFileAttributesW(apiPath(path).c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
    if (!FlushFileBuffers(h.get())) return fail(osError("flush", path, GetLastError()));
  }
  return {};
}

Result<std::optional<FileLock>> FileLock::tryAcquire(std::string_view path) {
  // The lock belongs to the handle, and the system drops it when the handle closes, which a killed
  // process's do. Deleting the file stays allowed (a refused first publication takes its lock file
  // with it); a lock won on a file that is no longer the one at `path` keeps nobody out, so it is
  // given up and taken again on the file now there.
  std::wstring p = apiPath(path);
  for (int attempt = 0; attempt < 100; ++attempt) {
    win32::Handle h(CreateFileW(p.c_str(), GENERIC_READ | GENERIC_WRITE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    if (!h.valid()) return fail(osError("open", path, GetLastError()));
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)))
      return fail("lock " + std::string(path) + ": not a plain file");
    OVERLAPPED at{};
    if (!LockFileEx(h.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      DWORD code = GetLastError();
      if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return std::optional<FileLock>();
      return fail(osError("lock", path, code));
    }
    BY_HANDLE_FILE_INFORMATION held{};
    if (!GetFileInformationByHandle(h.get(), &held)) return fail(osError("lock", path, GetLastError()));
    win32::Handle named(CreateFileW(p.c_str(), FILE_READ_ATTRIBUTES,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
    BY_HANDLE_FILE_INFORMATION now{};
    if (!named.valid() || !GetFileInformationByHandle(named.get(), &now)) continue;
    if (held.dwVolumeSerialNumber == now.dwVolumeSerialNumber && held.nFileIndexHigh == now.nFileIndexHigh &&
        held.nFileIndexLow == now.nFileIndexLow)
      return std::optional<FileLock>(FileLock(h.release()));
  }
  return fail("lock " + std::string(path) + ": the lock file keeps being replaced");
}

Result<bool> FileLock::heldByOther(std::string_view path) {
  win32::Handle h(CreateFileW(apiPath(path).c_str(), GENERIC_READ,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) {
    DWORD code = GetLastError();
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return false;
    return fail(osError("open", path, code));
  }
  OVERLAPPED at{};
  if (!LockFileEx(h.get(), LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    DWORD code = GetLastError();
    if (code == ERROR_LOCK_VIOLATION || code == ERROR_IO_PENDING) return true;
    return fail(osError("lock", path, code));
  }
  OVERLAPPED again{};
  (void)UnlockFileEx(h.get(), 0, 1, 0, &again);
  return false;
}

FileLock::FileLock(FileLock&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
FileLock& FileLock::operator=(FileLock&& other) noexcept {
  if (this != &other) {
    if (handle_) CloseHandle(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}
FileLock::~FileLock() {
  if (handle_) CloseHandle(handle_);  // closing the handle releases the lock
}

Status setPermissions(std::string_view path, unsigned mode) {
  std::wstring p = apiPath(path);
  DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(osError("chmod", path, GetLastError()));
  DWORD wanted = (mode & 0200) ? (attributes & ~FILE_ATTRIBUTE_READONLY) : (attributes | FILE_ATTRIBUTE_READONLY);
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if (wanted != attributes && !SetFileAttributesW(p.c_str(), wanted))
    return fail(osError("chmod", path, GetLastError()));
  return {};
}

namespace {
// FILETIME counts 100 ns ticks since 1601-01-01; these are the seconds between that and 1970.
constexpr std::int64_t kUnixEpochInFiletimeSeconds = 11644473600;
}  // namespace

Result<std::int64_t> modifiedTime(std::string_view path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!GetFileAttributesExW(win32::apiPath(path).c_str(), GetFileExInfoStandard, &data))
    return fail(win32::osError("stat", path, GetLastError()));
  auto ticks =
      (static_cast<std::uint64_t>(data.ftLastWriteTime.dwHighDateTime) << 32) | data.ftLastWriteTime.dwLowDateTime;
  return static_cast<std::int64_t>(ticks / 10'000'000) - kUnixEpochInFiletimeSeconds;
}

Status setModifiedTime(std::string_view path, std::int64_t seconds) {
  win32::Handle file(CreateFileW(win32::apiPath(path).c_str(), FILE_WRITE_ATTRIBUTES,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!file.valid()) return fail(win32::osError("open", path, GetLastError()));
  auto ticks = static_cast<std::uint64_t>(seconds + kUnixEpochInFiletimeSeconds) * 10'000'000;
  FILETIME time{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
  if (!SetFileTime(file.get(), nullptr, &time, &time)) return fail(win32::osError("utimensat", path, GetLastError()));
  return {};
}

Status renameReplace(std::string_view from, std::string_view to) {
  if (!MoveFileExW(apiPath(from).c_str(), apiPath(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return fail(Error(format("rename %.*s %.*s: ", static_cast<int>(from.size()), from.data(),
                             static_cast<int>(to.size()), to.data()) +
                      win32::systemMessage(GetLastError())));
  return {};
}

namespace {

// The NTSTATUS values this file looks for (ntstatus.h clashes with windows.h without ceremony).
constexpr NTSTATUS kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006L);
constexpr NTSTATUS kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000FL);
constexpr NTSTATUS kStatusObjectNameNotFound = static_cast<NTSTATUS>(0xC0000034L);
constexpr NTSTATUS kStatusObjectPathNotFound = static_cast<NTSTATUS>(0xC000003AL);
constexpr NTSTATUS kStatusObjectNameInvalid = static_cast<NTSTATUS>(0xC0000033L);

bool failed(NTSTATUS status) { return status < 0; }
bool isMissing(NTSTATUS status) {
  return status == kStatusObjectNameNotFound || status == kStatusObjectPathNotFound || status == kStatusNoSuchFile ||
         status == kStatusNoMoreFiles;
}
DWORD dosError(NTSTATUS status) { return RtlNtStatusToDosError(status); }

constexpr const char* kLinkLeft = "a link this system can only delete together with what it points to; left in place";
constexpr const char* kChanged = "it is no longer what its folder listed; left in place";

// One entry as its folder lists it.
struct Listed {
  std::wstring name;
  std::wstring shortName;
  std::string utf8;  // the name as UTF-8, for messages and the order of the listing
  DWORD attributes = 0;
  DWORD tag = 0;          // the reparse tag, when the attributes mark a reparse point
  std::uint64_t id = 0;   // the file ID; 0 or all ones where the file system gives none
  std::int64_t size = 0;  // of the entry itself
};

bool isReparse(const Listed& e) { return (e.attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }
// Wine's Unix link to a folder: opening it opens the folder it points to, whatever the flags, so
// it is never opened at all.
bool neverOpened(const Listed& e) { return isReparse(e) && e.tag == 0; }
Kind kindOf(const Listed& e) { return kindOf(e.attributes, e.tag); }

Listed fromInfo(const FILE_ID_BOTH_DIR_INFORMATION& info) {
  Listed e;
  e.name.assign(info.FileName, info.FileNameLength / sizeof(WCHAR));
  e.shortName.assign(info.ShortName, static_cast<std::size_t>(info.ShortNameLength) / sizeof(WCHAR));
  e.utf8 = win32::narrow(e.name);
  e.attributes = info.FileAttributes;
  // For a reparse point the listing carries the tag where the extended-attribute size would be.
  e.tag = isReparse(e) ? info.EaSize : 0;
  e.id = static_cast<std::uint64_t>(info.FileId.QuadPart);
  e.size = info.EndOfFile.QuadPart;
  return e;
}

bool sameText(std::string_view a, std::string_view b) { return a == b || toLowerSimple(a) == toLowerSimple(b); }
bool sameName(std::wstring_view a, std::wstring_view b) {
  return CompareStringOrdinal(a.data(), static_cast<int>(a.size()), b.data(), static_cast<int>(b.size()), TRUE) ==
         CSTR_EQUAL;
}

// Where an entry of a folder lies, given where the folder lies.
std::string childFinal(std::string_view folderFinal, const Listed& e) {
  std::string out(folderFinal);
  if (!out.empty() && out.back() != '\\') out += '\\';
  return out + e.utf8;
}

// GetFinalPathNameByHandleW's \\?\C:\... and \\?\UNC\server\share\... as the plain drive and UNC
// paths the safety rules read; any other form (a volume GUID path, say) stays as the system wrote it.
std::string plainForm(std::string path) {
  if (path.starts_with("\\\\?\\UNC\\")) return "\\\\" + path.substr(8);
  if (path.starts_with("\\\\?\\") && path.size() >= 6 && path[5] == ':' &&
      ((path[4] >= 'A' && path[4] <= 'Z') || (path[4] >= 'a' && path[4] <= 'z')))
    return path.substr(4);
  return path;
}

// Wine 8's GetFinalPathNameByHandleW fails with ERROR_MORE_DATA for any path past MAX_PATH, whatever
// the buffer. The object's own name, which it is made from, is there in full: on Wine a DOS-device
// path (\??\C:\... or \??\UNC\...), which the system resolved through every link as it would.
// (Windows names the device there, \Device\HarddiskVolume1\..., and never needs this.)
std::optional<std::string> finalPathFromObjectName(HANDLE h) {
  std::vector<std::uint64_t> buffer((sizeof(UNICODE_STRING) + 65536) / sizeof(std::uint64_t) + 1);
  ULONG length = 0;
  if (failed(NtQueryObject(h, ObjectNameInformation, buffer.data(),
                           static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t)), &length)))
    return std::nullopt;
  const auto& name = *reinterpret_cast<const UNICODE_STRING*>(buffer.data());
  std::wstring_view text(name.Buffer, name.Length / sizeof(WCHAR));
  if (!text.starts_with(L"\\??\\")) return std::nullopt;
  return plainForm("\\\\?\\" + win32::narrow(text.substr(4)));
}

std::optional<std::string> finalPathOfHandle(HANDLE h) {
  std::optional<std::wstring> path = win32::readGrowing(
      [&](wchar_t* buffer, DWORD size) { return GetFinalPathNameByHandleW(h, buffer, size, VOLUME_NAME_DOS); });
  if (path) return plainForm(win32::narrow(*path));
  if (GetLastError() == ERROR_MORE_DATA) return finalPathFromObjectName(h);
  return std::nullopt;
}

// The file ID alone. (GetFileInformationByHandle and FileIdInfo also fetch the volume's serial
// number, which costs Wine a round trip to its mount manager: 0.7 ms a file, seconds for an install
// of thousands of files. This is a single cheap query.)
std::uint64_t fileIndexOf(HANDLE h) {
  FILE_INTERNAL_INFORMATION info{};
  IO_STATUS_BLOCK io{};
  if (failed(NtQueryInformationFile(h, &io, &info, sizeof info, FileInternalInformation))) return 0;
  return static_cast<std::uint64_t>(info.IndexNumber.QuadPart);
}

Identity identityOf(HANDLE h) {
  Identity id;
  FILE_ID_INFO info{};
  if (GetFileInformationByHandleEx(h, FileIdInfo, &info, sizeof info)) {
    id.volume = info.VolumeSerialNumber;
    std::copy(std::begin(info.FileId.Identifier), std::end(info.FileId.Identifier), id.file.begin());
    return id;
  }
  BY_HANDLE_FILE_INFORMATION basic{};
  if (GetFileInformationByHandle(h, &basic)) {
    id.volume = basic.dwVolumeSerialNumber;
    std::uint64_t index = (static_cast<std::uint64_t>(basic.nFileIndexHigh) << 32) | basic.nFileIndexLow;
    for (int i = 0; i < 8; ++i) id.file[i] = static_cast<std::uint8_t>(index >> (8 * i));
  }
  return id;
}

enum class FinalLink { keep, follow };

// Opens `name` relative to the folder `dir` (or an NT path when `dir` is null), by default without
// following a final link, sharing everything: only what the caller asks for in `access` can conflict.
NTSTATUS openAt(HANDLE dir, std::wstring_view name, ACCESS_MASK access, ULONG options, win32::Handle& out,
                FinalLink finalLink = FinalLink::keep) {
  if (name.size() * sizeof(WCHAR) > 0xFFFE) return kStatusObjectNameInvalid;
  UNICODE_STRING text;
  text.Buffer = const_cast<PWSTR>(name.data());
  text.Length = text.MaximumLength = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  OBJECT_ATTRIBUTES attributes{};
  attributes.Length = sizeof attributes;
  attributes.RootDirectory = dir;
  attributes.ObjectName = &text;
  attributes.Attributes = OBJ_CASE_INSENSITIVE;
  IO_STATUS_BLOCK io{};
  HANDLE h = nullptr;
  NTSTATUS status = NtCreateFile(
      &h, access | SYNCHRONIZE, &attributes, &io, nullptr, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
      FILE_OPEN, options | (finalLink == FinalLink::keep ? FILE_OPEN_REPARSE_POINT : 0) | FILE_SYNCHRONOUS_IO_NONALERT,
      nullptr, 0);
  if (!failed(status)) out.reset(h);
  return status;
}

constexpr ACCESS_MASK kListAccess = FILE_LIST_DIRECTORY | FILE_TRAVERSE | FILE_READ_ATTRIBUTES;

struct HandleListing {
  std::vector<Listed> entries;
  NTSTATUS error = 0;
};

// Every entry of the folder behind `dir` ("." and ".." left out), sorted by the bytes of the names.
HandleListing listHandle(HANDLE dir) {
  HandleListing listing;
  std::vector<std::uint64_t> buffer(64 * 1024 / sizeof(std::uint64_t));  // entries are 8-byte aligned
  for (BOOLEAN restart = TRUE;; restart = FALSE) {
    IO_STATUS_BLOCK io{};
    NTSTATUS status = NtQueryDirectoryFile(dir, nullptr, nullptr, nullptr, &io, buffer.data(),
                                           static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t)),
                                           FileIdBothDirectoryInformation, FALSE, nullptr, restart);
    if (status == kStatusNoMoreFiles || (restart && status == kStatusNoSuchFile)) break;
    if (failed(status)) {
      listing.error = status;
      break;
    }
    const char* at = reinterpret_cast<const char*>(buffer.data());
    for (;;) {
      const auto& info = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(at);
      Listed e = fromInfo(info);
      if (e.name != L"." && e.name != L"..") listing.entries.push_back(std::move(e));
      if (info.NextEntryOffset == 0) break;
      at += info.NextEntryOffset;
    }
  }
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const Listed& a, const Listed& b) { return a.utf8 < b.utf8; });
  return listing;
}

enum class Match { same, elsewhere, changed };

// Whether `h`, opened relative to its folder for the listed entry `e`, is that entry: the same
// reparse point or none, the same file ID, and lying where the listing put it (`expectedFinal`).
// `elsewhere` is an open that went through a link (Wine); `changed`, another file swapped in.
Match check(HANDLE h, const Listed& e, std::string_view expectedFinal) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return Match::changed;
  bool reparse = (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
  if (reparse != isReparse(e) || (reparse && tag.ReparseTag != e.tag)) return Match::changed;
  if (e.id != 0 && e.id != ~std::uint64_t{0} && fileIndexOf(h) != e.id) return Match::changed;
  std::optional<std::string> final = finalPathOfHandle(h);
  if (!final || !sameText(*final, expectedFinal)) return Match::elsewhere;
  return Match::same;
}

Error entryError(std::string_view shown, const char* what) {
  return Error("remove " + std::string(shown) + ": " + what);
}

// Marks an opened entry for deletion (it goes when the handle closes), clearing a read-only mark
// first, which would refuse it; the mark is put back if the deletion is refused all the same.
Status dispose(HANDLE h, bool readOnly, std::string_view shown) {
  FILE_BASIC_INFO basic{};
  bool cleared = false;
  if (readOnly && GetFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic)) {
    basic.CreationTime.QuadPart = basic.LastAccessTime.QuadPart = 0;  // 0: leave the times as they are
    basic.LastWriteTime.QuadPart = basic.ChangeTime.QuadPart = 0;
    DWORD original = basic.FileAttributes;
    basic.FileAttributes = original & ~FILE_ATTRIBUTE_READONLY;
    if (basic.FileAttributes == 0) basic.FileAttributes = FILE_ATTRIBUTE_NORMAL;
    cleared = SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
    basic.FileAttributes = original;
  }
  FILE_DISPOSITION_INFO disposition{TRUE};
  if (SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition)) return {};
  DWORD code = GetLastError();
  if (cleared) SetFileInformationByHandle(h, FileBasicInfo, &basic, sizeof basic);
  return fail(osError("remove", shown, code));
}

// Deletes one listed entry of the folder `dir`: a file, a link as itself, or a folder that is empty
// by now. What is gone already counts as deleted.
Status deleteAt(HANDLE dir, std::string_view dirFinal, const Listed& e, std::string_view shown) {
  if (neverOpened(e)) return fail(entryError(shown, kLinkLeft));
  bool readOnly = (e.attributes & FILE_ATTRIBUTE_READONLY) != 0;
  win32::Handle h;
  NTSTATUS status = openAt(dir, e.name, DELETE | FILE_READ_ATTRIBUTES | (readOnly ? FILE_WRITE_ATTRIBUTES : 0), 0, h);
  if (isMissing(status)) return {};
  if (failed(status)) return fail(osError("remove", shown, dosError(status)));
  switch (check(h.get(), e, childFinal(dirFinal, e))) {
    case Match::elsewhere: return fail(entryError(shown, kLinkLeft));
    case Match::changed: return fail(entryError(shown, kChanged));
    case Match::same: break;
  }
  return dispose(h.get(), readOnly, shown);
}

// Opens a listed folder of `parent` for listing and checks that it is that folder. An empty handle
// with no error: it is gone.
Result<win32::Handle> openFolderAt(HANDLE parent, std::string_view folderFinal, const Listed& e,
                                   std::string_view shown) {
  win32::Handle dir;
  NTSTATUS status = openAt(parent, e.name, kListAccess, FILE_DIRECTORY_FILE, dir);
  if (isMissing(status)) return win32::Handle();
  if (failed(status)) return fail(osError("open", shown, dosError(status)));
  switch (check(dir.get(), e, folderFinal)) {
    case Match::elsewhere: return fail(entryError(shown, kLinkLeft));
    case Match::changed: return fail(entryError(shown, kChanged));
    case Match::same: break;
  }
  return dir;
}

// Removes the listed folder `e` of `parent` and everything in it, each entry opened relative to its
// folder and checked before it is touched; the first failure once everything has been tried. A
// folder that still holds something stays. Depth first with a stack of its own, one handle per
// level open, so that no depth of folders can exhaust the call stack.
Status removeFolderAt(HANDLE parent, std::string_view parentFinal, const Listed& e, const std::string& shown,
                      const EntryHook& hook) {
  struct Frame {
    win32::Handle dir;
    std::string final;
    std::string shown;
    Listed entry;  // as the folder above lists it
    std::vector<Listed> entries;
    std::size_t next = 0;
    bool failed = false;  // something in it could not be removed: it stays
  };
  std::vector<Frame> stack;
  std::optional<Error> first;
  auto note = [&](Error error) {
    if (!stack.empty()) stack.back().failed = true;
    if (!first) first = std::move(error);
  };
  // Opens a listed folder and lists it: pushed, gone already (nothing pushed), or an error.
  auto enter = [&](HANDLE above, std::string_view aboveFinal, const Listed& entry, std::string entryShown) -> Status {
    std::string final = childFinal(aboveFinal, entry);
    Result<win32::Handle> dir = openFolderAt(above, final, entry, entryShown);
    if (!dir) return fail(dir.error());
    if (!dir->valid()) return {};
    HandleListing listing = listHandle(dir->get());
    stack.push_back(
        Frame{std::move(*dir), std::move(final), std::move(entryShown), entry, std::move(listing.entries), 0, false});
    if (listing.error) note(osError("readdir", stack.back().shown, dosError(listing.error)));
    return {};
  };
  if (Status entered = enter(parent, parentFinal, e, shown); !entered) return entered;
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next < top.entries.size()) {
      const Listed& entry = top.entries[top.next++];
      std::string child = winpath::join({top.shown, entry.utf8});
      if (hook) hook(child);
      Status removed = kindOf(entry) == Kind::directory ? enter(top.dir.get(), top.final, entry, std::move(child))
                                                        : deleteAt(top.dir.get(), top.final, entry, child);
      if (!removed) note(removed.error());
      continue;
    }
    Frame done = std::move(top);
    stack.pop_back();
    // The listing handle is closed first: deletion needs the folder free of our own handles too.
    done.dir.reset();
    if (done.failed) {
      if (!stack.empty()) stack.back().failed = true;  // its error is noted already
      continue;
    }
    Status removed = stack.empty() ? deleteAt(parent, parentFinal, done.entry, done.shown)
                                   : deleteAt(stack.back().dir.get(), stack.back().final, done.entry, done.shown);
    if (!removed) note(removed.error());
  }
  if (first) return fail(*first);
  return {};
}

// True when the folder `root` holds a link anywhere below it, or an entry that cannot be looked at.
// Each entry is opened only to see where it lies: this runs on every update, over every file. Depth
// first with a stack of its own, one handle per level open.
bool folderHoldsLink(HANDLE root, std::string_view rootFinal) {
  struct Frame {
    win32::Handle owned;  // empty for the root, which the caller holds
    HANDLE dir;
    std::string final;
    std::vector<Listed> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  HandleListing listing = listHandle(root);
  if (listing.error) return true;
  stack.push_back(Frame{win32::Handle(), root, std::string(rootFinal), std::move(listing.entries), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Listed& e = top.entries[top.next++];
    Kind kind = kindOf(e);
    if (kind == Kind::link) return true;
    std::string final = childFinal(top.final, e);
    win32::Handle h;
    NTSTATUS status = openAt(top.dir, e.name, kind == Kind::directory ? kListAccess : FILE_READ_ATTRIBUTES,
                             kind == Kind::directory ? FILE_DIRECTORY_FILE : 0, h);
    if (isMissing(status)) continue;
    if (failed(status)) return true;
    std::optional<std::string> where = finalPathOfHandle(h.get());
    if (!where || !sameText(*where, final)) return true;  // opened through a link (Wine's to a file)
    if (kind != Kind::directory) continue;
    HandleListing below = listHandle(h.get());
    if (below.error) return true;
    HANDLE dir = h.get();
    stack.push_back(
        Frame{std::move(h), dir, std::move(final), std::move(below.entries), 0});  // `top` is not used after this
  }
  return false;
}

bool endsInSingleDot(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty() && winpath::isSeparator(rest.back())) rest.remove_suffix(1);
  return rest == "." || rest.ends_with("\\.") || rest.ends_with("/.") || rest.ends_with(":.");
}

}  // namespace

struct Pinned::State {
  std::string path;
  win32::Handle parent;     // the folder that holds it, opened as the system resolves the path
  std::string parentFinal;  // where that folder really is
  Listed entry;             // it, as that folder lists it
  Kind kind = Kind::file;
  Identity identity;
  std::string finalPath;
};

Pinned::Pinned(std::unique_ptr<State> state) : state_(std::move(state)) {}
Pinned::Pinned(Pinned&&) noexcept = default;
Pinned& Pinned::operator=(Pinned&&) noexcept = default;
Pinned::~Pinned() = default;

const std::string& Pinned::path() const { return state_->path; }
Kind Pinned::kind() const { return state_->kind; }
std::int64_t Pinned::size() const { return state_->entry.size; }
const Identity& Pinned::identity() const { return state_->identity; }
const std::string& Pinned::finalPath() const { return state_->finalPath; }

Result<std::optional<Pinned>> Pinned::open(std::string_view path) {
  auto refuse = [&](DWORD code) { return fail(osError("open", path, code)); };

  // The path becomes the NT path exactly as CreateFileW would make it (so "Documents.", "\\.\",
  // "\??\", "..", a relative path and a device name all mean here what they mean to the system),
  // then the folder that holds it is opened and the entry looked up in it.
  UNICODE_STRING converted{};
  NTSTATUS status = RtlDosPathNameToNtPathName_U_WithStatus(apiPath(path).c_str(), &converted, nullptr, nullptr);
  if (failed(status)) return refuse(dosError(status));
  std::wstring nt(converted.Buffer, converted.Length / sizeof(WCHAR));
  RtlFreeUnicodeString(&converted);
  while (nt.size() > 1 && nt.back() == L'\\') nt.pop_back();
  std::size_t cut = nt.find_last_of(L'\\');
  if (cut == std::wstring::npos || cut == 0) return refuse(ERROR_INVALID_NAME);
  std::wstring parentName = nt.substr(0, cut);
  std::wstring name = nt.substr(cut + 1);
  // A drive or a share without its root separator names the volume, not its root folder.
  std::size_t uncParts = parentName.starts_with(L"\\??\\UNC\\")
                             ? static_cast<std::size_t>(std::count(parentName.begin() + 8, parentName.end(), L'\\'))
                             : 2;
  if (parentName.ends_with(L":") || uncParts == 1) parentName += L'\\';
  // The name is looked up by pattern: a wildcard, or a colon (a stream), cannot stand in it; nor can
  // "." or ".." that a \\?\ path keeps (the listing would offer the folder's own entries).
  if (name.empty() || name == L"." || name == L".." || name.find_first_of(L"*?<>\":") != std::wstring::npos)
    return refuse(ERROR_INVALID_NAME);

  auto state = std::make_unique<State>();
  state->path = std::string(path);
  // The folder above is opened following links, as the system reaches the entry through them; its
  // final path then says where they led.
  status = openAt(nullptr, parentName, kListAccess, FILE_DIRECTORY_FILE, state->parent, FinalLink::follow);
  // Only "not found" means nothing is there. Anything else, a "folder" above that is a file or a
  // volume device included (\\?\GLOBALROOT\Device\HarddiskVolume1\Users), cannot be placed.
  if (isMissing(status)) return std::optional<Pinned>();
  if (failed(status)) return refuse(dosError(status));
  std::optional<std::string> parentFinal = finalPathOfHandle(state->parent.get());
  if (!parentFinal) return refuse(GetLastError());
  state->parentFinal = *parentFinal;

  std::vector<std::uint64_t> buffer(4096 / sizeof(std::uint64_t));
  UNICODE_STRING pattern;
  pattern.Buffer = name.data();
  pattern.Length = pattern.MaximumLength = static_cast<USHORT>(name.size() * sizeof(WCHAR));
  IO_STATUS_BLOCK io{};
  status = NtQueryDirectoryFile(state->parent.get(), nullptr, nullptr, nullptr, &io, buffer.data(),
                                static_cast<ULONG>(buffer.size() * sizeof(std::uint64_t)),
                                FileIdBothDirectoryInformation, TRUE, &pattern, TRUE);
  if (isMissing(status)) return std::optional<Pinned>();
  if (failed(status)) return refuse(dosError(status));
  state->entry = fromInfo(*reinterpret_cast<const FILE_ID_BOTH_DIR_INFORMATION*>(buffer.data()));
  // A short (8.3) name finds the entry too; the entry is then known by its long name.
  if (!sameName(state->entry.name, name) && !sameName(state->entry.shortName, name)) return std::optional<Pinned>();

  state->kind = kindOf(state->entry);
  state->finalPath = childFinal(state->parentFinal, state->entry);
  if (neverOpened(state->entry)) {
    state->identity = identityOf(state->parent.get());
    state->identity.file = {};
    for (int i = 0; i < 8; ++i) state->identity.file[i] = static_cast<std::uint8_t>(state->entry.id >> (8 * i));
  } else {
    win32::Handle h;
    status = openAt(state->parent.get(), state->entry.name, FILE_READ_ATTRIBUTES, 0, h);
    if (isMissing(status)) return std::optional<Pinned>();
    if (failed(status)) return refuse(dosError(status));
    switch (check(h.get(), state->entry, state->finalPath)) {
      case Match::changed: return fail(Error("open " + std::string(path) + ": it changed while it was being examined"));
      case Match::elsewhere:  // a link the system opened through (Wine): it is judged where it lies
        state->kind = Kind::link;
        break;
      case Match::same: break;
    }
    state->identity = identityOf(h.get());
  }
  return std::optional<Pinned>(Pinned(std::move(state)));
}

Status Pinned::removeTree(const EntryHook& beforeEntry) const {
  const State& s = *state_;
  if (endsInSingleDot(s.path)) return fail("refuse " + s.path + ": a path ending in \".\" is not removed");
  if (s.kind == Kind::directory) return removeFolderAt(s.parent.get(), s.parentFinal, s.entry, s.path, beforeEntry);
  return deleteAt(s.parent.get(), s.parentFinal, s.entry, s.path);
}

Status Pinned::removeSelf() const {
  const State& s = *state_;
  if (endsInSingleDot(s.path)) return fail("refuse " + s.path + ": a path ending in \".\" is not removed");
  return deleteAt(s.parent.get(), s.parentFinal, s.entry, s.path);
}

bool Pinned::holdsLink() const {
  const State& s = *state_;
  if (s.kind != Kind::directory) return s.kind == Kind::link;
  Result<win32::Handle> dir = openFolderAt(s.parent.get(), s.finalPath, s.entry, s.path);
  if (!dir) return true;
  return dir->valid() && folderHoldsLink(dir->get(), s.finalPath);
}

std::optional<std::string> finalPathOf(std::string_view path) {
  win32::Handle h(CreateFileW(apiPath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return std::nullopt;
  return finalPathOfHandle(h.get());
}

Status removeTree(std::string_view path) {
  if (endsInSingleDot(path)) return fail("refuse " + std::string(path) + ": a path ending in \".\" is not removed");
  Result<std::optional<Pinned>> pinned = Pinned::open(path);
  if (!pinned) return fail(pinned.error());
  if (!*pinned) return {};  // already gone
  return (*pinned)->removeTree();
}

namespace {
// The plain removes of one entry by path: pinned first, so that a link is seen for what it is.
Status removeOne(std::string_view path, bool folder) {
  Result<std::optional<Pinned>> pinned = Pinned::open(path);
  if (!pinned) {
    const std::string& why = pinned.error().message();
    std::string opening = "open " + std::string(path);
    return fail(why.starts_with(opening) ? "remove " + std::string(path) + why.substr(opening.size()) : why);
  }
  if (!*pinned) return fail(osError("remove", path, ERROR_FILE_NOT_FOUND));
  bool isFolder = (*pinned)->kind() == Kind::directory;
  if (folder != isFolder) return fail(osError("remove", path, folder ? ERROR_DIRECTORY : ERROR_ACCESS_DENIED));
  return (*pinned)->removeSelf();
}
}  // namespace

Status removeFile(std::string_view path) { return removeOne(path, false); }
Status removeEmptyDirectory(std::string_view path) { return removeOne(path, true); }

void removeLeftovers(std::string_view dir, const std::function<bool(std::string_view)>& isLeftover) {
  Result<std::optional<Pinned>> pinned = Pinned::open(dir);
  if (!pinned || !*pinned || (*pinned)->kind() != Kind::directory) return;
  const Pinned& folder = **pinned;
  Result<win32::Handle> handle =
      openFolderAt(folder.state_->parent.get(), folder.finalPath(), folder.state_->entry, dir);
  if (!handle || !handle->valid()) return;
  for (const Listed& e : listHandle(handle->get()).entries) {
    // Only a plain file: a folder or link of that name is not a download's, and deleteAt leaves a
    // file that opens elsewhere (Wine's link), one held without delete sharing (another launcher
    // writing it) and one already marked for deletion.
    if (kindOf(e) == Kind::file && isLeftover(e.utf8))
      (void)deleteAt(handle->get(), folder.finalPath(), e, winpath::join({dir, e.utf8}));
  }
}

// --- Temporary files and the console's interruptions ----------------------------------------------

namespace {

// The hand-over between the thread that writes a temporary file and the thread on which the system
// delivers Ctrl+C, Ctrl+Break and the console's close. Guarded by the lock: whether the process has
// begun to end, and the temporary files still marked for deletion.
SRWLOCK handOverLock = SRWLOCK_INIT;
bool ending = false;
std::vector<HANDLE> marked;

// How many holds of the lock this thread has: it is taken once, so that a thread that keeps one
// file can still create or drop another.
thread_local int handOverDepth = 0;

void lockHandOver() {
  if (handOverDepth++ == 0) AcquireSRWLockExclusive(&handOverLock);
}
void unlockHandOver() {
  if (--handOverDepth == 0) ReleaseSRWLockExclusive(&handOverLock);
}

bool markForDeletion(HANDLE h, bool remove) {
  FILE_DISPOSITION_INFO disposition{static_cast<BOOLEAN>(remove)};
  return SetFileInformationByHandle(h, FileDispositionInfo, &disposition, sizeof disposition);
}

// Runs on a thread of its own. It waits for a temporary file that is being kept (closed and renamed
// into place), then marks every other one again (they were marked when created) and lets the
// default handler end the process: the handles close with it, and the files go with them.
BOOL WINAPI onConsoleEvent(DWORD) {
  AcquireSRWLockExclusive(&handOverLock);
  ending = true;
  for (HANDLE h : marked) markForDeletion(h, true);
  ReleaseSRWLockExclusive(&handOverLock);
  return FALSE;
}

}  // namespace

void installTemporaryFilesHandler() {
  static const bool handlerInstalled = SetConsoleCtrlHandler(onConsoleEvent, TRUE);
  (void)handlerInstalled;
}

Result<std::optional<NewFile>> NewFile::createAt(std::string path, const Options& options) {
  installTemporaryFilesHandler();
  // No delete sharing: while it is written, nobody else (another launcher clearing leftovers) can
  // delete or rename it.
  HANDLE h = CreateFileW(apiPath(path).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, FILE_SHARE_READ, nullptr,
                         CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD code = GetLastError();
    // A folder, or a file on its way out, refuses with another code than a plain file does: whatever
    // stands there, the name is taken.
    if (lstat(path)) return std::optional<NewFile>();
    return fail(osError("open", path, code));
  }
  lockHandOver();
  // Marked at once, so that a process killed outright leaves nothing either.
  bool isMarked = markForDeletion(h, true);
  marked.push_back(h);
  unlockHandOver();
  NewFile file(h, std::move(path), options);
  file.marked_ = isMarked;
  return std::optional<NewFile>(std::move(file));
}

NewFile::NewFile(NewFile&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)),
      path_(std::move(other.path_)),
      mode_(other.mode_),
      flush_(other.flush_),
      owned_(std::exchange(other.owned_, false)),
      marked_(other.marked_),
      handOver_(std::exchange(other.handOver_, false)) {}

NewFile::~NewFile() { discard(); }

void NewFile::discard() {
  if (handle_) {
    lockHandOver();
    std::erase(marked, static_cast<HANDLE>(handle_));
    CloseHandle(std::exchange(handle_, nullptr));  // still marked: the file goes
    unlockHandOver();
  }
  // Kept (or never marked): removed by name, while a console interruption still waits for it.
  if (std::exchange(owned_, false)) (void)removeFile(path_);
  if (std::exchange(handOver_, false)) unlockHandOver();
}

Status NewFile::write(std::span<const char> data) {
  if (!handle_) return fail("write " + path_ + ": file already closed");
  return writeAllTo(handle_, path_, data);
}

Status NewFile::keep() {
  if (!handle_) return fail("close " + path_ + ": file already closed");
  if (!handOver_) {
    lockHandOver();
    handOver_ = true;
  }
  if (ending) return fail("close " + path_ + ": the launcher is being stopped");
  if (flush_ != Flush::none && !FlushFileBuffers(handle_)) return fail(osError("flush", path_, GetLastError()));
  if (marked_ && !markForDeletion(handle_, false)) return fail(osError("close", path_, GetLastError()));
  std::erase(marked, static_cast<HANDLE>(handle_));
  HANDLE h = std::exchange(handle_, nullptr);
  if (!CloseHandle(h)) return fail(osError("close", path_, GetLastError()));
  // Only after the mark is gone: the system refuses to mark a read-only file for deletion.
  if (!(mode_ & 0200)) return setPermissions(path_, mode_);
  return {};
}

namespace {

// The entries of the folder behind `root` (lying at `rootFinal`, shown as `rootShown`), and below
// them, into `out`, depth first with a stack of its own. Each entry is opened relative to its folder
// without following a link and must be what the listing showed, where it showed it: what the
// system opened through a link (Wine's Unix link to a file, which the listing shows as a plain
// file) is reported as a link.
void walkEntries(HANDLE root, const std::string& rootFinal, const std::string& rootShown,
                 std::vector<Listed> rootEntries, std::vector<WalkEntry>& out) {
  struct Frame {
    win32::Handle owned;  // empty for the root, which the caller holds
    HANDLE dir;
    std::string final;
    std::string shown;
    std::string prefix;  // relative to the root, with its "/"; empty for the root
    std::vector<Listed> entries;
    std::size_t next = 0;
  };
  std::vector<Frame> stack;
  stack.push_back(Frame{win32::Handle(), root, rootFinal, rootShown, "", std::move(rootEntries), 0});
  while (!stack.empty()) {
    Frame& top = stack.back();
    if (top.next == top.entries.size()) {
      stack.pop_back();
      continue;
    }
    const Listed& e = top.entries[top.next++];
    std::string rel = top.prefix + e.utf8;
    Kind kind = kindOf(e);
    if (kind == Kind::link) {
      out.push_back({rel, Kind::link, e.size, {}, std::nullopt});
      continue;
    }
    bool folder = kind == Kind::directory;
    win32::Handle h;
    NTSTATUS status =
        openAt(top.dir, e.name, folder ? kListAccess : FILE_READ_ATTRIBUTES, folder ? FILE_DIRECTORY_FILE : 0, h);
    if (isMissing(status)) continue;  // gone since the listing
    std::string shown = top.shown + "\\" + e.utf8;
    if (failed(status)) {
      // A file that cannot even be examined fails when it is read; a folder says so here.
      out.push_back({rel,
                     kind,
                     folder ? 0 : e.size,
                     {},
                     folder ? std::optional<Error>(osError("open", shown, dosError(status))) : std::nullopt});
      continue;
    }
    std::string final = childFinal(top.final, e);
    if (check(h.get(), e, final) != Match::same) {
      out.push_back({rel, Kind::link, e.size, {}, std::nullopt});
      continue;
    }
    if (!folder) {
      out.push_back({rel, kind, e.size, identityOf(h.get()), std::nullopt});
      continue;
    }
    HandleListing listing = listHandle(h.get());
    std::optional<Error> error;
    if (listing.error) error = osError("readdir", shown, dosError(listing.error));
    out.push_back({rel, Kind::directory, 0, identityOf(h.get()), std::move(error)});
    HANDLE dir = h.get();
    stack.push_back(Frame{std::move(h), dir, std::move(final), std::move(shown), rel + "/", std::move(listing.entries),
                          0});  // `top` is not used after this
  }
}

}  // namespace

Result<std::vector<WalkEntry>> walkTree(std::string_view root) {
  win32::Handle h(CreateFileW(apiPath(root).c_str(), kListAccess | SYNCHRONIZE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!h.valid()) return fail(osError("open", root, GetLastError()));
  // A file opens too (backup semantics open both): refused here, as POSIX refuses it at the open.
  FILE_ATTRIBUTE_TAG_INFO rootInfo{};
  if (GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &rootInfo, sizeof rootInfo) &&
      !(rootInfo.FileAttributes & FILE_ATTRIBUTE_DIRECTORY))
    return fail(osError("open", root, ERROR_DIRECTORY));
  std::optional<std::string> final = finalPathOfHandle(h.get());
  if (!final) return fail(osError("open", root, GetLastError()));
  HandleListing listing = listHandle(h.get());
  if (listing.error) return fail(osError("readdir", root, dosError(listing.error)));
  std::vector<WalkEntry> out;
  std::string shownRoot(root);
  while (shownRoot.size() > 1 && winpath::isSeparator(shownRoot.back())) shownRoot.pop_back();
  walkEntries(h.get(), *final, shownRoot, std::move(listing.entries), out);
  std::sort(out.begin(), out.end(), [](const WalkEntry& a, const WalkEntry& b) { return a.path < b.path; });
  return out;
}

Result<std::optional<File>> File::openInTree(std::string_view root, std::string_view relative,
                                             const Identity& expected) {
  std::string shown = std::string(root) + "\\" + std::string(relative);
  constexpr NTSTATUS kStatusNotADirectory = static_cast<NTSTATUS>(0xC0000103L);
  constexpr NTSTATUS kStatusFileIsADirectory = static_cast<NTSTATUS>(0xC00000BAL);
  auto refused = [&](NTSTATUS status) -> Result<std::optional<File>> {
    if (isMissing(status) || status == kStatusNotADirectory || status == kStatusFileIsADirectory)
      return std::optional<File>();
    return fail(osError("open", shown, dosError(status)));
  };
  auto isReparseOrDevice = [](HANDLE h) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (!GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag)) return true;
    return (tag.FileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0;
  };
  // The root as walkTree opens it: as given, links followed.
  win32::Handle dir(CreateFileW(apiPath(root).c_str(), kListAccess | SYNCHRONIZE,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!dir.valid()) return fail(osError("open", shown, GetLastError()));
  std::string_view rest = relative;
  for (std::size_t slash; (slash = rest.find('/')) != std::string_view::npos; rest.remove_prefix(slash + 1)) {
    win32::Handle sub;
    NTSTATUS status = openAt(dir.get(), win32::wide(rest.substr(0, slash)), kListAccess, FILE_DIRECTORY_FILE, sub);
    if (failed(status)) return refused(status);
    if (isReparseOrDevice(sub.get())) return std::optional<File>();
    dir = std::move(sub);
  }
  win32::Handle h;
  NTSTATUS status =
      openAt(dir.get(), win32::wide(rest), FILE_READ_DATA | FILE_READ_ATTRIBUTES, FILE_NON_DIRECTORY_FILE, h);
  if (failed(status)) return refused(status);
  // Wine opens its Unix link as the file it points to, whatever the flags: the identity tells.
  if (isReparseOrDevice(h.get()) || identityOf(h.get()) != expected) return std::optional<File>();
  return std::optional<File>(File(h.release(), shown));
}

Result<Identity> fileIdentity(std::string_view path) {
  win32::Handle h(CreateFileW(apiPath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h.valid()) return fail(osError("open", path, GetLastError()));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (!GetFileInformationByHandleEx(h.get(), FileAttributeTagInfo, &tag, sizeof tag))
    return fail(osError("stat", path, GetLastError()));
  if ((tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0)
    return fail(std::string(path) + ": a link (links are never followed)");
  if ((tag.FileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) != 0)
    return fail(std::string(path) + ": not a regular file");
  return identityOf(h.get());
}

Result<std::vector<Identity>> folderAndAbove(std::string_view path) {
  std::optional<std::string> final = finalPathOf(path);
  if (!final) return fail(osError("open", path, GetLastError()));
  // The final path holds no link any more: each folder above it on its text is one above it on the
  // disk.
  std::string at = *final;
  std::size_t top = winpath::volumeName(at).size();
  std::vector<Identity> out;
  for (;;) {
    std::string opened = at.size() == top ? at + "\\" : at;
    win32::Handle h(CreateFileW(apiPath(opened).c_str(), FILE_READ_ATTRIBUTES,
                                FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                FILE_FLAG_BACKUP_SEMANTICS, nullptr));
    if (!h.valid()) return fail(osError("open", opened, GetLastError()));
    out.push_back(identityOf(h.get()));
    if (at.size() <= top) return out;
    std::size_t slash = at.find_last_of("\\/");
    if (slash == std::string::npos || slash < top) return out;
    at.resize(std::max(slash, top));
  }
}

}  // namespace qm::fs
