// The stand-in game: prints what it received (its arguments after its own path, its working
// directory, whether its standard input is empty, and the variable that FAKE_GAME_SHOW names, if
// it names one), then exits with the code named by the environment variable FAKE_GAME_EXIT (0 when
// unset), after FAKE_GAME_WAIT seconds when that is set. As a program started with a channel back
// to its parent (process::Child), whose text is in the variable FAKE_GAME_CHANNEL names: it writes
// FAKE_GAME_SAY and a line end to it, or with FAKE_GAME_CLOSE set closes it, and reports "channel:
// said", "channel: closed" or "channel: unusable".
#include <windows.h>
#include <shellapi.h>

#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace {

std::string narrow(const wchar_t* text) {
  std::wstring_view w(text);
  return qm::utf16ToUtf8(std::u16string_view(reinterpret_cast<const char16_t*>(w.data()), w.size()));
}

void print(const std::string& text) {
  DWORD wrote;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text.data(), static_cast<DWORD>(text.size()), &wrote, nullptr);
}

}  // namespace

int wmain() {
  int argc = 0;
  wchar_t** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  std::string report = "fake-game: started\n";
  for (int i = 1; i < argc; ++i) report += "arg: " + narrow(argv[i]) + "\n";
  wchar_t cwd[4096];
  GetCurrentDirectoryW(4096, cwd);
  report += "cwd: " + narrow(cwd) + "\n";

  char probe[16];
  DWORD got = 0;
  BOOL ok = ReadFile(GetStdHandle(STD_INPUT_HANDLE), probe, sizeof probe, &got, nullptr);
  report += std::string("stdin: ") + (ok && got == 0 ? "empty" : ok ? "data" : "unreadable") + "\n";

  // What a program that started us may have left in our environment.
  wchar_t shown[256];
  DWORD named = GetEnvironmentVariableW(L"FAKE_GAME_SHOW", shown, 256);
  if (named > 0 && named < 256) {
    wchar_t value[4096];
    DWORD length = GetEnvironmentVariableW(shown, value, 4096);
    report +=
        "env " + narrow(shown) + ": " + (length > 0 && length < 4096 ? narrow(value) : std::string("unset")) + "\n";
  }
  print(report);

  // The channel's text is "<handle> <error mode>"; the handle's value is the parent's.
  if (DWORD holder = GetEnvironmentVariableW(L"FAKE_GAME_CHANNEL", shown, 256); holder > 0 && holder < 256) {
    wchar_t text[64];
    DWORD length = GetEnvironmentVariableW(shown, text, 64);
    auto channel = reinterpret_cast<HANDLE>(  // NOLINT(performance-no-int-to-ptr)
        static_cast<std::uintptr_t>(length > 0 && length < 64 ? std::wcstoull(text, nullptr, 10) : 0));
    wchar_t words[512];
    DWORD said = GetEnvironmentVariableW(L"FAKE_GAME_SAY", words, 512);
    if (said > 0 && said < 512) {
      std::string line = narrow(words) + "\n";
      DWORD wrote = 0;
      bool written =
          channel != nullptr && WriteFile(channel, line.data(), static_cast<DWORD>(line.size()), &wrote, nullptr);
      print(written ? "channel: said\n" : "channel: unusable\n");
    }
    if (GetEnvironmentVariableW(L"FAKE_GAME_CLOSE", words, 512) > 0)
      print(CloseHandle(channel) ? "channel: closed\n" : "channel: unusable\n");
  }

  // Busy for that many seconds first, as a long copy is, when FAKE_GAME_WAIT says so.
  wchar_t wait[32];
  if (DWORD w = GetEnvironmentVariableW(L"FAKE_GAME_WAIT", wait, 32); w > 0 && w < 32)
    Sleep(static_cast<DWORD>(std::wcstoul(wait, nullptr, 0)) * 1000);

  wchar_t code[32];
  DWORD n = GetEnvironmentVariableW(L"FAKE_GAME_EXIT", code, 32);
  return n > 0 && n < 32 ? static_cast<int>(std::wcstoul(code, nullptr, 0)) : 0;
}
