// trust_root.exe CERT...: adds each certificate (a PEM or DER file) to the local machine's "Root"
// store of the Wine prefix it runs in, where WinHTTP's chain check (crypt32) finds it. Tests and the
// demo trust their own throwaway authority this way, inside their own prefix, never on the host.
// Adding the same certificate again changes nothing. Exit status 0 done, 1 a failure (named on
// standard error), 2 a usage error.
#include <windows.h>
// wincrypt.h after windows.h, whose types it uses.
#include <wincrypt.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

bool readWhole(const wchar_t* path, std::string& out) {
  HANDLE h = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  char buffer[16384];
  DWORD got = 0;
  bool ok = true;
  while ((ok = ReadFile(h, buffer, sizeof buffer, &got, nullptr) != FALSE) && got > 0) out.append(buffer, got);
  CloseHandle(h);
  return ok;
}

// The DER bytes of a PEM file's first certificate, or the file as it is when it holds no PEM.
std::vector<BYTE> derOf(const std::string& file) {
  DWORD size = 0;
  if (CryptStringToBinaryA(file.data(), static_cast<DWORD>(file.size()), CRYPT_STRING_BASE64HEADER, nullptr, &size,
                           nullptr, nullptr)) {
    std::vector<BYTE> der(size);
    if (CryptStringToBinaryA(file.data(), static_cast<DWORD>(file.size()), CRYPT_STRING_BASE64HEADER, der.data(), &size,
                             nullptr, nullptr)) {
      der.resize(size);
      return der;
    }
  }
  return {file.begin(), file.end()};
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) {
    std::fputs("usage: trust_root.exe CERT...\n", stderr);
    return 2;
  }
  // The local machine's store: on Windows it needs an administrator and shows no dialog, where the
  // current user's Root store asks the user to confirm; under Wine both are the prefix's registry.
  HCERTSTORE store = CertOpenStore(CERT_STORE_PROV_SYSTEM_W, 0, 0, CERT_SYSTEM_STORE_LOCAL_MACHINE, L"Root");
  if (store == nullptr) {
    std::fprintf(stderr, "trust_root: cannot open the Root store (error %lu)\n", GetLastError());
    return 1;
  }
  int status = 0;
  for (int i = 1; i < argc; ++i) {
    std::string file;
    if (!readWhole(argv[i], file)) {
      std::fprintf(stderr, "trust_root: cannot read %ls (error %lu)\n", argv[i], GetLastError());
      status = 1;
      continue;
    }
    std::vector<BYTE> der = derOf(file);
    if (!CertAddEncodedCertificateToStore(store, X509_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size()),
                                          CERT_STORE_ADD_REPLACE_EXISTING, nullptr)) {
      std::fprintf(stderr, "trust_root: cannot add %ls (error 0x%lx)\n", argv[i], GetLastError());
      status = 1;
    }
  }
  CertCloseStore(store, 0);
  return status;
}
