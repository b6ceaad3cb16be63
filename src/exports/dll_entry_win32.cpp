// The DLL's entry point. The library's state is started and ended by the
// LibraryGuard's static construction and destruction (api/library_state.cpp),
// which the C runtime runs before this function sees the attach and after it
// has seen the detach; the entry point itself only turns off the thread
// notices, since the library keeps no per-thread state.
#include <windows.h>

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID /*reserved*/) {
  if (reason == DLL_PROCESS_ATTACH) DisableThreadLibraryCalls(module);
  return TRUE;
}
