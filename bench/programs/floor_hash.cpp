// The verification floor: reads every listed file in 32 KiB chunks through BCrypt's SHA-256 and
// does nothing else (no manifest, no comparison, no output per file).
//
//   floor_hash ROOT LIST     LIST: one name per line, relative to ROOT, "/" between folders
//
// Prints the number of files and bytes, and the XOR of all digests, so that a broken run shows.
#include <windows.h>
#include <bcrypt.h>

#include <cstdio>

#include "floor_common.h"

int wmain(int argc, wchar_t** argv) {
  using namespace floor_bench;
  if (argc != 3) {
    print("usage: floor_hash ROOT LIST\n");
    return 2;
  }
  std::wstring root = argv[1];
  std::vector<std::string> names = readLines(argv[2]);

  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) die("open SHA-256");

  static char buffer[32 * 1024];
  unsigned char all[32] = {};
  unsigned long long bytes = 0;
  for (const std::string& name : names) {
    std::wstring path = root + L"\\" + wide(name);
    for (wchar_t& c : path)
      if (c == L'/') c = L'\\';
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) die("open file");
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) die("create hash");
    DWORD got = 0;
    while (ReadFile(file, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(buffer), got, 0);
      bytes += got;
    }
    unsigned char digest[32];
    BCryptFinishHash(hash, digest, sizeof(digest), 0);
    BCryptDestroyHash(hash);
    CloseHandle(file);
    for (int i = 0; i < 32; ++i) all[i] ^= digest[i];
  }
  BCryptCloseAlgorithmProvider(alg, 0);

  char line[160];
  int n = std::snprintf(line, sizeof(line), "%zu files, %llu bytes, xor ", names.size(), bytes);
  for (int i = 0; i < 32; ++i) n += std::snprintf(line + n, sizeof(line) - n, "%02x", all[i]);
  print(std::string(line, static_cast<std::size_t>(n)) + "\n");
  return 0;
}
