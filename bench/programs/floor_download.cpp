// The download floor: fetches every listed URL path over WinHTTP and, in the same 32 KiB chunks,
// writes it to a file and hashes it with BCrypt's SHA-256. One session and one connection for
// all files; no temporary name, no rename, no progress line, no check of the digest.
//
//   floor_download HOST PORT DEST LIST     LIST: "<url path><TAB><file name>" per line
//
// Prints the number of files and bytes, and the XOR of all digests.
#include <windows.h>
#include <bcrypt.h>
#include <winhttp.h>

#include <cstdio>
#include <cwchar>

#include "floor_common.h"

int wmain(int argc, wchar_t** argv) {
  using namespace floor_bench;
  if (argc != 5) {
    print("usage: floor_download HOST PORT DEST LIST\n");
    return 2;
  }
  std::wstring host = argv[1];
  auto port = static_cast<INTERNET_PORT>(std::wcstoul(argv[2], nullptr, 10));
  std::wstring dest = argv[3];
  std::vector<std::string> lines = readLines(argv[4]);

  BCRYPT_ALG_HANDLE alg = nullptr;
  if (!BCRYPT_SUCCESS(BCryptOpenAlgorithmProvider(&alg, BCRYPT_SHA256_ALGORITHM, nullptr, 0))) die("open SHA-256");
  HINTERNET session =
      WinHttpOpen(nullptr, WINHTTP_ACCESS_TYPE_DEFAULT_PROXY, WINHTTP_NO_PROXY_NAME, WINHTTP_NO_PROXY_BYPASS, 0);
  if (session == nullptr) die("WinHttpOpen");
  HINTERNET connection = WinHttpConnect(session, host.c_str(), port, 0);
  if (connection == nullptr) die("WinHttpConnect");

  static char buffer[32 * 1024];
  unsigned char all[32] = {};
  unsigned long long bytes = 0;
  for (const std::string& line : lines) {
    std::size_t tab = line.find('\t');
    if (tab == std::string::npos) die("list line without a tab");
    std::wstring object = wide(line.substr(0, tab));
    std::wstring path = dest + L"\\" + wide(line.substr(tab + 1));

    HINTERNET request = WinHttpOpenRequest(connection, L"GET", object.c_str(), nullptr, WINHTTP_NO_REFERER,
                                           WINHTTP_DEFAULT_ACCEPT_TYPES, 0);
    if (request == nullptr) die("WinHttpOpenRequest");
    if (!WinHttpSendRequest(request, WINHTTP_NO_ADDITIONAL_HEADERS, 0, WINHTTP_NO_REQUEST_DATA, 0, 0, 0))
      die("WinHttpSendRequest");
    if (!WinHttpReceiveResponse(request, nullptr)) die("WinHttpReceiveResponse");

    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (file == INVALID_HANDLE_VALUE) die("create file");
    BCRYPT_HASH_HANDLE hash = nullptr;
    if (!BCRYPT_SUCCESS(BCryptCreateHash(alg, &hash, nullptr, 0, nullptr, 0, 0))) die("create hash");
    for (;;) {
      DWORD got = 0;
      if (!WinHttpReadData(request, buffer, sizeof(buffer), &got)) die("WinHttpReadData");
      if (got == 0) break;
      DWORD wrote = 0;
      if (!WriteFile(file, buffer, got, &wrote, nullptr) || wrote != got) die("write");
      BCryptHashData(hash, reinterpret_cast<PUCHAR>(buffer), got, 0);
      bytes += got;
    }
    unsigned char digest[32];
    BCryptFinishHash(hash, digest, sizeof(digest), 0);
    BCryptDestroyHash(hash);
    if (!CloseHandle(file)) die("close");
    WinHttpCloseHandle(request);
    for (int i = 0; i < 32; ++i) all[i] ^= digest[i];
  }
  WinHttpCloseHandle(connection);
  WinHttpCloseHandle(session);
  BCryptCloseAlgorithmProvider(alg, 0);

  char out[160];
  int n = std::snprintf(out, sizeof(out), "%zu files, %llu bytes, xor ", lines.size(), bytes);
  for (int i = 0; i < 32; ++i) n += std::snprintf(out + n, sizeof(out) - n, "%02x", all[i]);
  print(std::string(out, static_cast<std::size_t>(n)) + "\n");
  return 0;
}
