// Not a floor: keeps Wine's session up while the benchmark runs. Wine stops its system processes
// (services.exe, winedevice.exe, the network driver host) soon after the last program of a prefix
// exits, and the next program that touches the network then waits about two seconds for them to
// start again. On Windows they always run, so the benchmark holds one program open throughout:
// this one, which reads its standard input until the benchmark closes it.
#include <windows.h>

int wmain() {
  char buffer[256];
  DWORD got = 0;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), buffer, sizeof(buffer), &got, nullptr) && got > 0) {
  }
  return 0;
}
