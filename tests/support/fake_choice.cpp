// fake_choice.exe /c YN /n /m "TEXT"
// A stand-in for cmd.exe's `choice` when the answer comes through a pipe (Wine's built-in choice
// reads nothing from a pipe). Prints TEXT, then reads standard input one byte at a time (so that
// whatever follows stays for the next reader, such as `pause`) until it meets Y or N in either
// case: exits 1 for Y, 2 for N, echoing the key and a line end as choice does. Other bytes are
// passed over; the end of the input or a read error exits 255, as a failing choice does.
#include <windows.h>

#include <string>

int wmain(int argc, wchar_t** argv) {
  HANDLE out = GetStdHandle(STD_OUTPUT_HANDLE);
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  DWORD n = 0;
  for (int i = 1; i + 1 < argc; ++i) {
    if (std::wstring(argv[i]) == L"/m" || std::wstring(argv[i]) == L"/M") {
      std::wstring text = argv[i + 1];
      std::string bytes(text.begin(), text.end());  // the prompts are ASCII
      WriteFile(out, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr);
    }
  }
  for (;;) {
    char c = 0;
    if (!ReadFile(in, &c, 1, &n, nullptr) || n == 0) return 255;
    if (c == 'Y' || c == 'y' || c == 'N' || c == 'n') {
      char echo[] = {static_cast<char>(c & ~0x20), '\r', '\n'};
      WriteFile(out, echo, sizeof echo, &n, nullptr);
      return (c == 'Y' || c == 'y') ? 1 : 2;
    }
  }
}
