// A stand-in for a newer launcher that fails once it has been swapped in (tests/e2e/test_self_update.py).
// It carries quillmoth-launcher-next's version record, so the running launcher takes it for that
// launcher, and FAKE_LAUNCHER says how it fails, after the line "fake-launcher: <its value>":
//   exit           exits with code 1 at once;
//   crash          writes through a null pointer;
//   sleep          never answers: sleeps two minutes;
//   confirm WORDS  says WORDS on the channel that QUILLMOTH_LAUNCHER_HANDOVER names, as a launcher
//                  confirms, then sleeps two minutes.
// Built as fake_launcher_missing_import it imports a function from a DLL that exists nowhere, and the
// loader ends it before a line of its own runs.
#include <windows.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"

#ifdef QM_MISSING_IMPORT
extern "C" __declspec(dllimport) int quillmoth_absent_function();
#endif

namespace {

std::string variable(const wchar_t* name) {
  wchar_t value[512];
  DWORD n = GetEnvironmentVariableW(name, value, 512);
  if (n == 0 || n >= 512) return {};
  return qm::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(value), n));
}

void print(const std::string& text) {
  DWORD wrote;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
}

}  // namespace

int wmain() {
  std::string how = variable(L"FAKE_LAUNCHER");
#ifdef QM_MISSING_IMPORT
  // Never true: the call is there so that the import is.
  if (how == "call the absent function") return quillmoth_absent_function();
#endif
  print("fake-launcher: " + how + "\n");
  if (how == "exit") return 1;
  if (how == "crash") {
    volatile int* nowhere = nullptr;
    *nowhere = 1;
  }
  if (how.starts_with("confirm ")) {
    // The channel's text is "<handle> <error mode>".
    auto channel = reinterpret_cast<HANDLE>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<std::uintptr_t>(std::strtoull(variable(L"QUILLMOTH_LAUNCHER_HANDOVER").c_str(), nullptr, 10)));
    std::string line = how.substr(8) + "\n";
    DWORD wrote = 0;
    WriteFile(channel, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr);
  }
  Sleep(120 * 1000);
  return 0;
}
