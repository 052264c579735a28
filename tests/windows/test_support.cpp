/*
 * Gives the Windows tests throwaway folders, whole-file reads and writes, Unix links and a
 * redirected standard output. Work on a Unix link first asks Wine for the Unix path, then calls
 * the Linux kernel directly; outside Wine that path comes back empty and the kernel step is
 * skipped. Tree removal takes the same route for entries that are not folders and falls back to
 * Win32 calls when it fails.
 */
#include "test_support.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace qm::testing {
namespace {

// Wine's own export: the Unix path of a Windows path (allocated on the process heap).
using UnixNameOf = char*(CDECL*)(LPCWSTR);

UnixNameOf unixNameOf() {
  // Looked up once; null on real Windows, whose kernel32 lacks this export.
  static const auto lookup = reinterpret_cast<UnixNameOf>(
      reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
  return lookup;
}

std::string unixPathOf(const std::wstring& path) {
  if (unixNameOf() == nullptr) return {};
  char* name = unixNameOf()(path.c_str());
  if (name == nullptr) return {};
  std::string out(name);
  HeapFree(GetProcessHeap(), 0, name);
  return out;
}

long linuxCall(long number, const char* first, const char* second) {
  long result = 0;
  // The kernel returns a negative error code in rax instead of setting errno, so 0 means success.
  // The instruction itself overwrites rcx and r11, and "memory" has the strings stored before the
  // kernel reads them.
  asm volatile("syscall" : "=a"(result) : "a"(number), "D"(first), "S"(second) : "rcx", "r11", "memory");
  return result;
}
constexpr long kLinuxUnlink = 87;
constexpr long kLinuxSymlink = 88;

bool unlinkUnixPath(const std::wstring& path) {
  std::string at = unixPathOf(path);
  // The empty check keeps the syscall instruction from running on real Windows.
  return !at.empty() && linuxCall(kLinuxUnlink, at.c_str(), nullptr) == 0;
}

// Removes everything below `path` and the folder itself. Under Wine every entry that is not a
// folder (a link to a folder included) goes by the kernel's unlink, which never follows a link.
void removeTree(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = path + L"\\" + name;
      // A link to a folder counts as no folder here, so the recursion never walks into its target.
      bool folder =
          (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT);
      if (!folder && unlinkUnixPath(child)) continue;
      // A read-only mark would make the Win32 removal below fail.
      SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      // DeleteFileW fails on a link to a folder; RemoveDirectoryW then removes the link itself.
      if (folder)
        removeTree(child);
      else if (!DeleteFileW(child.c_str()))
        RemoveDirectoryW(child.c_str());
    } while (FindNextFileW(find, &data));
    FindClose(find);
  }
  RemoveDirectoryW(path.c_str());
}

std::string narrow(std::wstring_view w) {
  return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

}  // namespace

ScratchDir::ScratchDir() {
  static std::atomic<int> counter{0};
  wchar_t temp[MAX_PATH + 1];
  GetTempPathW(MAX_PATH + 1, temp);
  // The third folder of process 4120 is qm-test-4120-2.
  path_ = winpath::join({narrow(temp), format("qm-test-%lu-%d", GetCurrentProcessId(), counter++)});
  // Process ids are reused, so a run that died may have left this very name behind.
  removeTree(wide(path_));
  CreateDirectoryW(wide(path_).c_str(), nullptr);
}

ScratchDir::~ScratchDir() { removeTree(wide(path_)); }

void writeFile(const std::string& path, std::string_view content) {
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  DWORD wrote = 0;
  WriteFile(h, content.data(), static_cast<DWORD>(content.size()), &wrote, nullptr);
  CloseHandle(h);
}

std::string readFile(const std::string& path) {
  // Sharing writes lets this open a file that a live CapturedStdout still holds for writing.
  HANDLE h = CreateFileW(wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return {};
  std::string out;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(h, buffer, sizeof buffer, &got, nullptr) && got > 0) out.append(buffer, got);
  CloseHandle(h);
  return out;
}

bool exists(const std::string& path) { return GetFileAttributesW(wide(path).c_str()) != INVALID_FILE_ATTRIBUTES; }

bool underWine() { return unixNameOf() != nullptr; }

bool makeUnixLink(const std::string& target, const std::string& link) {
  std::string to = unixPathOf(wide(target));
  std::string at = unixPathOf(wide(link));
  return !to.empty() && !at.empty() && linuxCall(kLinuxSymlink, to.c_str(), at.c_str()) == 0;
}

bool unlinkUnix(const std::string& path) { return unlinkUnixPath(wide(path)); }

std::string serverUrl(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

CapturedStdout::CapturedStdout(const std::string& file) : saved_(GetStdHandle(STD_OUTPUT_HANDLE)) {
  // The handle must be inheritable for a child process to write through it.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  file_ = CreateFileW(wide(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  SetStdHandle(STD_OUTPUT_HANDLE, file_);
}

CapturedStdout::~CapturedStdout() {
  // Restored before the close, so the standard handle never names a closed file.
  SetStdHandle(STD_OUTPUT_HANDLE, saved_);
  CloseHandle(file_);
}

std::string supportBinDir() {
  // The build directory as Wine sees it: Linux paths appear under the Z: drive.
  std::string dir = SUPPORT_BIN_DIR;
  // /home/build becomes Z:\home\build.
  if (dir.starts_with("/")) dir = "Z:" + dir;
  for (char& c : dir)
    if (c == '/') c = '\\';
  return dir;
}

}  // namespace qm::testing
