#include <windows.h>

#include <algorithm>

#include "platform/files.h"
#include "base/winpath.h"
#include "platform/win32_util.h"

namespace qm::fs {
namespace {

using win32::apiPath;
using win32::osError;

// Symbolic links and junctions are name-surrogate reparse points. Wine shows a Unix symbolic link
// as a reparse point with tag 0, which no real reparse point has; it is a link as well.
bool isLinkTag(DWORD attributes, DWORD tag) {
  return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) && (IsReparseTagNameSurrogate(tag) || tag == 0);
}

Kind kindOf(DWORD attributes, DWORD tag) {
  if (isLinkTag(attributes, tag)) return Kind::link;
  if (attributes & FILE_ATTRIBUTE_DIRECTORY) return Kind::directory;
  if (attributes & FILE_ATTRIBUTE_DEVICE) return Kind::other;
  return Kind::file;
}

// Fills `out` and returns ERROR_SUCCESS, or returns the system's error code.
DWORD examineRaw(std::string_view path, bool followLink, FileInfo& out) {
  DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (followLink ? 0 : FILE_FLAG_OPEN_REPARSE_POINT);
  win32::Handle h(CreateFileW(apiPath(path).c_str(), FILE_READ_ATTRIBUTES,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              flags, nullptr));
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
  return info;
}

}  // namespace

Result<FileInfo> stat(std::string_view path) { return examine(path, true); }
Result<FileInfo> lstat(std::string_view path) { return examine(path, false); }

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
  HANDLE find = FindFirstFileExW(pattern.c_str(), FindExInfoBasic, &data, FindExSearchNameMatch, nullptr,
                                 FIND_FIRST_EX_LARGE_FETCH);
  if (find == INVALID_HANDLE_VALUE) {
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
  } while (FindNextFileW(find, &data));
  DWORD code = GetLastError();
  FindClose(find);
  if (code != ERROR_NO_MORE_FILES) listing.error = osError("readdir", path, code);
  std::sort(listing.entries.begin(), listing.entries.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return listing;
}

namespace {
Result<File> openWith(std::string_view path, DWORD access, DWORD disposition, const char* op,
                      File (*make)(void*, std::string)) {
  HANDLE h = CreateFileW(apiPath(path).c_str(), access, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, disposition, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(osError(op, path, GetLastError()));
  return make(h, std::string(path));
}
}  // namespace

Result<File> File::openRead(std::string_view path) {
  return openWith(path, GENERIC_READ, OPEN_EXISTING, "open",
                  [](void* h, std::string p) { return File(h, std::move(p)); });
}
Result<File> File::createExclusive(std::string_view path) {
  return openWith(path, GENERIC_READ | GENERIC_WRITE, CREATE_NEW, "open",
                  [](void* h, std::string p) { return File(h, std::move(p)); });
}
Result<File> File::createOrTruncate(std::string_view path) {
  return openWith(path, GENERIC_WRITE, CREATE_ALWAYS, "open",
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

Status File::writeAll(std::span<const char> data) {
  if (!handle_) return fail("write " + path_ + ": file already closed");
  while (!data.empty()) {
    DWORD wrote = 0;
    DWORD want = static_cast<DWORD>(std::min<std::size_t>(data.size(), 1u << 30));
    if (!WriteFile(handle_, data.data(), want, &wrote, nullptr)) return fail(osError("write", path_, GetLastError()));
    data = data.subspan(wrote);
  }
  return {};
}

Status File::close() {
  if (!handle_) return fail("close " + path_ + ": file already closed");
  HANDLE h = handle_;
  handle_ = nullptr;
  if (!CloseHandle(h)) return fail(osError("close", path_, GetLastError()));
  return {};
}

Status setPermissions(std::string_view path, unsigned mode) {
  std::wstring p = apiPath(path);
  DWORD attributes = GetFileAttributesW(p.c_str());
  if (attributes == INVALID_FILE_ATTRIBUTES) return fail(osError("chmod", path, GetLastError()));
  DWORD wanted = (mode & 0200) ? (attributes & ~FILE_ATTRIBUTE_READONLY) : (attributes | FILE_ATTRIBUTE_READONLY);
  if (wanted == 0) wanted = FILE_ATTRIBUTE_NORMAL;
  if (wanted != attributes && !SetFileAttributesW(p.c_str(), wanted)) return fail(osError("chmod", path, GetLastError()));
  return {};
}

Status renameReplace(std::string_view from, std::string_view to) {
  if (!MoveFileExW(apiPath(from).c_str(), apiPath(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return fail(Error(format("rename %.*s %.*s: ", static_cast<int>(from.size()), from.data(),
                             static_cast<int>(to.size()), to.data()) +
                      win32::systemMessage(GetLastError())));
  return {};
}

Status removeFile(std::string_view path) {
  std::wstring p = apiPath(path);
  if (DeleteFileW(p.c_str())) return {};
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED) {
    // A read-only file cannot be deleted until its mark is cleared.
    DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY) &&
        !(attributes & FILE_ATTRIBUTE_DIRECTORY)) {
      SetFileAttributesW(p.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
      if (DeleteFileW(p.c_str())) return {};
      code = GetLastError();
      SetFileAttributesW(p.c_str(), attributes);
    }
  }
  return fail(osError("remove", path, code));
}

Status removeEmptyDirectory(std::string_view path) {
  std::wstring p = apiPath(path);
  if (RemoveDirectoryW(p.c_str())) return {};
  DWORD code = GetLastError();
  if (code == ERROR_ACCESS_DENIED) {
    // A read-only folder is refused as well; clear the mark and try once more.
    DWORD attributes = GetFileAttributesW(p.c_str());
    if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY)) {
      SetFileAttributesW(p.c_str(), attributes & ~FILE_ATTRIBUTE_READONLY);
      if (RemoveDirectoryW(p.c_str())) return {};
      code = GetLastError();
      SetFileAttributesW(p.c_str(), attributes);
    }
  }
  return fail(osError("remove", path, code));
}

namespace {

// Removes one entry that is not a folder to enter: a file, or a link (a link to a folder is a
// directory entry itself and goes with RemoveDirectoryW, which never touches its target).
Status removeEntry(std::string_view path, Kind kind) {
  if (kind == Kind::link) {
    if (removeEmptyDirectory(path)) return {};
    return removeFile(path);
  }
  return removeFile(path);
}

// Empties and removes a real directory; returns the first failure, after trying everything.
Status removeDirectoryTree(const std::string& path) {
  Listing listing = listDirectory(path);
  std::optional<Error> first;
  if (listing.error) first = Error(listing.error->message());
  for (const DirEntry& entry : listing.entries) {
    std::string child = winpath::join({path, entry.name});
    Status removed = entry.kind == Kind::directory ? removeDirectoryTree(child) : removeEntry(child, entry.kind);
    if (!removed && !first) first = removed.error();
  }
  if (first) return fail(*first);  // the folder still holds something: it stays
  return removeEmptyDirectory(path);
}

}  // namespace

Status removeTree(std::string_view path) {
  std::string_view rest = path;
  while (!rest.empty() && winpath::isSeparator(rest.back())) rest.remove_suffix(1);
  if (rest == "." || rest.ends_with("\\.") || rest.ends_with("/.") || rest.ends_with(":."))
    return fail("refuse " + std::string(path) + ": a path ending in \".\" is not removed");
  FileInfo info{};
  if (DWORD code = examineRaw(path, false, info)) {
    if (code == ERROR_FILE_NOT_FOUND || code == ERROR_PATH_NOT_FOUND) return {};  // already gone
    return fail(osError("open", path, code));
  }
  if (info.kind != Kind::directory) return removeEntry(path, info.kind);
  return removeDirectoryTree(std::string(path));
}

}  // namespace qm::fs
