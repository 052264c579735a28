#include "test_support.h"

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <vector>

namespace qm::testing {
namespace {

void removeTree(const std::wstring& path) {
  WIN32_FIND_DATAW data;
  HANDLE find = FindFirstFileW((path + L"\\*").c_str(), &data);
  if (find != INVALID_HANDLE_VALUE) {
    do {
      std::wstring name = data.cFileName;
      if (name == L"." || name == L"..") continue;
      std::wstring child = path + L"\\" + name;
      SetFileAttributesW(child.c_str(), FILE_ATTRIBUTE_NORMAL);
      if ((data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && !(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT))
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
  path_ = winpath::join({narrow(temp), format("qm-test-%lu-%d", GetCurrentProcessId(), counter++)});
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

std::string serverUrl(const char* name) {
  const char* value = std::getenv(name);
  return value != nullptr ? value : "";
}

CapturedStdout::CapturedStdout(const std::string& file) : saved_(GetStdHandle(STD_OUTPUT_HANDLE)) {
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  file_ = CreateFileW(wide(file).c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, nullptr);
  SetStdHandle(STD_OUTPUT_HANDLE, file_);
}

CapturedStdout::~CapturedStdout() {
  SetStdHandle(STD_OUTPUT_HANDLE, saved_);
  CloseHandle(file_);
}

std::string supportBinDir() {
  // The build directory as Wine sees it: Linux paths appear under the Z: drive.
  std::string dir = SUPPORT_BIN_DIR;
  if (dir.starts_with("/")) dir = "Z:" + dir;
  for (char& c : dir)
    if (c == '/') c = '\\';
  return dir;
}

}  // namespace qm::testing
