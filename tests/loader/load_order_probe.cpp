// Appends each load and unload event to the process's SDSC_LOAD_ORDER
// variable, which outlives the DLL.
#include <windows.h>

#include <string>

namespace {

void Record(const char* event) {
  char previous[512] = {};
  DWORD length = GetEnvironmentVariableA("SDSC_LOAD_ORDER", previous, sizeof previous);
  std::string order(previous, length < sizeof previous ? length : 0);
  order += event;
  order += ";";
  SetEnvironmentVariableA("SDSC_LOAD_ORDER", order.c_str());
}

struct StaticGuard {
  StaticGuard() { Record("construct"); }
  ~StaticGuard() { Record("destroy"); }
};

StaticGuard guard;

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) Record("attach");
  if (reason == DLL_PROCESS_DETACH) Record("detach");
  return TRUE;
}
