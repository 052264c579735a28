// hold_file.exe PATH: opens PATH without delete sharing (as a running game holds its executable),
// prints "holding" and keeps it open until its standard input ends.
#include <windows.h>

int wmain(int argc, wchar_t** argv) {
  if (argc < 2) return 2;
  HANDLE h = CreateFileW(argv[1], GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return 1;
  DWORD wrote;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), "holding\n", 8, &wrote, nullptr);
  char buffer[256];
  DWORD got;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof buffer, &got, nullptr) && got > 0) {
  }
  CloseHandle(h);
  return 0;
}
