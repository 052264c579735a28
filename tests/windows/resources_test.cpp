// The resources of the built quillmoth-launcher.exe, read back the way Windows reads them: the
// version record through the version API, the icon group, the manifest and the release keys from
// the image.

#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

#include "core/pe_resources.h"
#include "test_support.h"

namespace qm::testing {
namespace {

std::wstring launcherPath() { return wide(winpath::join({supportBinDir(), "quillmoth-launcher.exe"})); }

// The version API lives in version.dll; looking it up keeps the test binary's link line alone.
struct VersionApi {
  using SizeFn = DWORD(WINAPI*)(LPCWSTR, LPDWORD);
  using InfoFn = BOOL(WINAPI*)(LPCWSTR, DWORD, DWORD, LPVOID);
  using QueryFn = BOOL(WINAPI*)(LPCVOID, LPCWSTR, LPVOID*, PUINT);
  HMODULE dll = LoadLibraryW(L"version.dll");
  SizeFn size = reinterpret_cast<SizeFn>(reinterpret_cast<void*>(GetProcAddress(dll, "GetFileVersionInfoSizeW")));
  InfoFn info = reinterpret_cast<InfoFn>(reinterpret_cast<void*>(GetProcAddress(dll, "GetFileVersionInfoW")));
  QueryFn query = reinterpret_cast<QueryFn>(reinterpret_cast<void*>(GetProcAddress(dll, "VerQueryValueW")));
};

class VersionRecord : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api.size && api.info && api.query) << "version.dll";
    DWORD handle = 0;
    DWORD size = api.size(launcherPath().c_str(), &handle);
    ASSERT_GT(size, 0u) << "no version record, error " << GetLastError();
    data.resize(size);
    ASSERT_TRUE(api.info(launcherPath().c_str(), 0, size, data.data()));
  }

  // A string of the U.S. English, Unicode table, as UTF-8; "<missing>" when absent.
  std::string text(const char* name) {
    std::wstring key = L"\\StringFileInfo\\040904b0\\" + wide(name);
    void* value = nullptr;
    UINT length = 0;
    if (!api.query(data.data(), key.c_str(), &value, &length) || value == nullptr) return "<missing>";
    std::wstring_view w(static_cast<const wchar_t*>(value), length);
    if (!w.empty() && w.back() == L'\0') w.remove_suffix(1);
    return utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
  }

  VersionApi api;
  std::vector<char> data;
};

// The project's version (project(VERSION) in CMakeLists.txt), as the build hands it to this test.
constexpr WORD kVersion[] = {QUILLMOTH_VERSION_COMMA};

TEST_F(VersionRecord, NumbersAreTheProjectVersion) {
  void* value = nullptr;
  UINT length = 0;
  ASSERT_TRUE(api.query(data.data(), L"\\", &value, &length));
  ASSERT_GE(length, sizeof(VS_FIXEDFILEINFO));
  const auto* fixed = static_cast<const VS_FIXEDFILEINFO*>(value);
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
  EXPECT_EQ(fixed->dwFileVersionMS, MAKELONG(kVersion[1], kVersion[0]));  // major.minor
  EXPECT_EQ(fixed->dwFileVersionLS, MAKELONG(kVersion[3], kVersion[2]));  // .patch.tweak
  EXPECT_EQ(fixed->dwProductVersionMS, MAKELONG(kVersion[1], kVersion[0]));
  EXPECT_EQ(fixed->dwProductVersionLS, MAKELONG(kVersion[3], kVersion[2]));
  EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_APP));

  ASSERT_TRUE(api.query(data.data(), L"\\VarFileInfo\\Translation", &value, &length));
  ASSERT_EQ(length, 4u);
  const auto* translation = static_cast<const WORD*>(value);
  EXPECT_EQ(translation[0], 0x0409);  // U.S. English
  EXPECT_EQ(translation[1], 1200);    // Unicode
}

TEST_F(VersionRecord, Texts) {
  EXPECT_EQ(text("CompanyName"), "Quillmoth");
  EXPECT_EQ(text("ProductName"), "Quillmoth");
  // The dash must arrive as U+2014, not as the UTF-8 bytes read through a code page.
  EXPECT_EQ(text("FileDescription"), "Quillmoth Launcher \u2014 updates and starts the game");
  EXPECT_EQ(text("InternalName"), "quillmoth-launcher");
  EXPECT_EQ(text("OriginalFilename"), "quillmoth-launcher.exe");
  EXPECT_EQ(text("Comments"), "Run with -uninstall to remove the game and its saved data.");
  EXPECT_EQ(text("FileVersion"), QUILLMOTH_VERSION_TEXT);
  EXPECT_EQ(text("ProductVersion"), QUILLMOTH_VERSION_TEXT);
}

// The launcher's image, loaded for its resources only.
class LauncherImage : public ::testing::Test {
 protected:
  void SetUp() override {
    module = LoadLibraryExW(launcherPath().c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr) << "error " << GetLastError();
  }
  void TearDown() override {
    if (module) FreeLibrary(module);
  }

  std::string_view resource(const wchar_t* type, WORD id) {
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module, found);
    return {static_cast<const char*>(LockResource(loaded)), SizeofResource(module, found)};
  }

  HMODULE module = nullptr;
};

#pragma pack(push, 2)
struct GroupIconEntry {
  BYTE width, height, colours, reserved;
  WORD planes, bitCount;
  DWORD bytes;
  WORD id;
};
#pragma pack(pop)

TEST_F(LauncherImage, IconGroupHoldsEverySizeUpTo256) {
  std::string_view group = resource(RT_GROUP_ICON, 1);
  ASSERT_GE(group.size(), 6u) << "no icon group 1";
  WORD count = 0;
  std::memcpy(&count, group.data() + 4, 2);
  ASSERT_EQ(group.size(), 6 + count * sizeof(GroupIconEntry));

  std::set<int> sizes;
  for (WORD i = 0; i < count; ++i) {
    GroupIconEntry entry;
    std::memcpy(&entry, group.data() + 6 + i * sizeof entry, sizeof entry);
    int size = entry.width == 0 ? 256 : entry.width;  // 0 stands for 256
    EXPECT_EQ(entry.height == 0 ? 256 : entry.height, size);
    EXPECT_EQ(entry.bitCount, 32);
    sizes.insert(size);

    std::string_view image = resource(RT_ICON, entry.id);
    ASSERT_EQ(image.size(), entry.bytes) << size;
    if (size == 256) {
      // Stored as PNG: the signature, then IHDR with width and height 256.
      ASSERT_GE(image.size(), 24u);
      EXPECT_EQ(image.substr(0, 8), std::string_view("\x89PNG\r\n\x1a\n", 8));
      EXPECT_EQ(image.substr(16, 8), std::string_view("\0\0\1\0\0\0\1\0", 8));
    }
    // Windows itself must be able to make an icon of every image.
    HICON icon =
        CreateIconFromResourceEx(reinterpret_cast<BYTE*>(const_cast<char*>(image.data())),
                                 static_cast<DWORD>(image.size()), TRUE, 0x00030000, size, size, LR_DEFAULTCOLOR);
    EXPECT_NE(icon, nullptr) << size << " px, error " << GetLastError();
    if (icon) DestroyIcon(icon);
  }
  EXPECT_EQ(sizes, (std::set<int>{16, 24, 32, 48, 64, 128, 256}));
}

TEST_F(LauncherImage, ManifestRunsAsInvokerAndIsLongPathAware) {
  std::string manifest(resource(RT_MANIFEST, 1));  // id 1: the one an executable's loader reads
  ASSERT_FALSE(manifest.empty()) << "no RT_MANIFEST 1";
  EXPECT_NE(manifest.find("level=\"asInvoker\""), std::string::npos);
  EXPECT_NE(manifest.find("<longPathAware xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">true"
                          "</longPathAware>"),
            std::string::npos);
  for (const char* os : {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                         "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
    EXPECT_NE(manifest.find(std::string("<supportedOS Id=\"") + os + "\"/>"), std::string::npos) << os;
  // A toolchain's default manifest must not sit beside ours.
  int manifests = 0;
  EnumResourceNamesW(
      module, RT_MANIFEST,
      [](HMODULE, LPCWSTR, LPWSTR, LONG_PTR count) -> BOOL { return ++*reinterpret_cast<int*>(count), TRUE; },
      reinterpret_cast<LONG_PTR>(&manifests));
  EXPECT_EQ(manifests, 1);
}

// The release keys, as Windows finds them in the launcher and as the publisher's reader finds them
// in the same file's bytes: one list, which the build wrote (the configured QUILLMOTH_RELEASE_KEYS).
TEST_F(LauncherImage, CarriesItsReleaseKeysWhereThePublisherFindsThem) {
  const std::wstring name(kReleaseKeysResource.begin(), kReleaseKeysResource.end());
  HRSRC found = FindResourceW(module, name.c_str(), MAKEINTRESOURCEW(kRawDataResource));
  ASSERT_NE(found, nullptr) << "no release keys, error " << GetLastError();
  std::string_view loaded(static_cast<const char*>(LockResource(LoadResource(module, found))),
                          SizeofResource(module, found));
  ASSERT_TRUE(loaded.ends_with('\n')) << loaded;
  EXPECT_TRUE(parseKeyList(loaded)) << loaded;

  std::ifstream file(launcherPath().c_str(), std::ios::binary);
  const std::string image((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
  ASSERT_FALSE(image.empty());
  auto read = findPeResource(image, kRawDataResource, kReleaseKeysResource);
  ASSERT_TRUE(read && *read) << (read ? "none" : read.error().message());
  EXPECT_EQ(**read, loaded);
}

}  // namespace
}  // namespace qm::testing
