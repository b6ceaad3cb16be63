/*
 * Finds the file of the loaded library and the version to show for it. On Windows the version is a
 * build constant and the path comes from the module handle; elsewhere the address of a library
 * function leads to the file, whose name yields the version.
 */
#include "library_version.h"

#include "brevoxa_sm.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>
#endif

namespace sdsc::tool {

#ifdef _WIN32

LibraryVersion LoadedLibraryVersion() {
  LibraryVersion result;
  result.version = SDSC_TOOL_VERSION;
  HMODULE module = GetModuleHandleA("Brevoxa_SM.dll");
  char path[MAX_PATH + 1] = {};
  if (module != nullptr) {
    const DWORD length = GetModuleFileNameA(module, path, MAX_PATH);
    // A path that does not fit is cut and reported as MAX_PATH long, so that length is refused and
    // the path stays empty.
    if (length > 0 && length < MAX_PATH) result.path.assign(path, length);
  }
  return result;
}

#else

LibraryVersion LoadedLibraryVersion() {
  LibraryVersion result;
  Dl_info info = {};
  if (dladdr(reinterpret_cast<void*>(&SDSCListDevs_SM), &info) == 0 || info.dli_fname == nullptr) return result;
  // The loader names the file by its soname link (libbrevoxa_sm.so.1); the
  // file it leads to carries the whole version.
  char real[PATH_MAX];
  result.path = realpath(info.dli_fname, real) != nullptr ? real : info.dli_fname;
  const std::string::size_type slash = result.path.rfind('/');
  const std::string name = result.path.substr(slash == std::string::npos ? 0 : slash + 1);
  const std::string::size_type so = name.find(".so.");
  // Skips the four characters of ".so.", so libbrevoxa_sm.so.1.0.0 gives 1.0.0; a name ending in
  // plain ".so" leaves the version empty.
  if (so != std::string::npos) result.version = name.substr(so + 4);
  return result;
}

#endif

}  // namespace sdsc::tool
