// The start-up floor: a Windows program that does nothing. Built and linked like the launcher
// (static C++ runtime, -municode), so the difference is the launcher's own start-up work.
int wmain() { return 0; }
