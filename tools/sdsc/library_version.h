// Which Brevoxa_SM library sdsc runs with, for `sdsc --version`. The library
// exports no version of its own: natively its version is the one its file
// name carries (libbrevoxa_sm.so.1.0.0, the build's VERSION); the Windows DLL
// has none, so its version there is the one of the build that made sdsc and
// the DLL beside it.
#pragma once

#include <string>

namespace sdsc::tool {

struct LibraryVersion {
  std::string version;  // empty when it cannot be told
  std::string path;     // the file the library was loaded from, empty when unknown
};

LibraryVersion LoadedLibraryVersion();

}  // namespace sdsc::tool
