#include "platform/named_mutex.h"

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <mbstring.h>
#include <sddl.h>

#include "core/sync_point.h"

#if defined(SDSC_SYNC_POINTS)
#include <map>
#include <mutex>
#include <string>
#endif

namespace sdsc::platform {

namespace {

// Lets processes of low integrity open the mutex: one mandatory-label entry,
// no write-up, low integrity level.
constexpr wchar_t kLowIntegrityLabel[] = L"S:(ML;;NW;;;LW)";

// The error of a wait that failed.
uint32_t FailedWaitError() {
  const DWORD error = ::GetLastError();
  return error != 0 ? error : ERROR_GEN_FAILURE;
}

#if defined(SDSC_SYNC_POINTS)
// Test builds: the machine-wide name of each open mutex handle, so that a
// test scheduler knows every handle of one name (one per acquisition) as
// one resource, whichever of them waits and whichever lets the mutex go.
// Its lock is held only to look a handle up, add or remove it.
struct HandleNames {
  std::mutex lock;
  std::map<HANDLE, std::string> names;
};

HandleNames& TheHandleNames() {
  // Never destroyed: a handle may be closed during static destruction.
  static HandleNames* names = new HandleNames;
  return *names;
}

void NoteHandleName(HANDLE handle, const char* name) {
  HandleNames& table = TheHandleNames();
  std::lock_guard<std::mutex> hold(table.lock);
  table.names[handle] = name;
}

std::string HandleName(HANDLE handle) {
  HandleNames& table = TheHandleNames();
  std::lock_guard<std::mutex> hold(table.lock);
  const auto found = table.names.find(handle);
  return found != table.names.end() ? found->second : std::string();
}

// Before the handle is closed, so that no other open can have its value yet.
std::string ForgetHandleName(HANDLE handle) {
  HandleNames& table = TheHandleNames();
  std::lock_guard<std::mutex> hold(table.lock);
  const auto found = table.names.find(handle);
  if (found == table.names.end()) return std::string();
  std::string name = std::move(found->second);
  table.names.erase(found);
  return name;
}
#endif

}  // namespace

void UpperCaseMutexName(char* name) {
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  _mbsupr(reinterpret_cast<unsigned char*>(name));
#pragma GCC diagnostic pop
}

uint32_t GetSystemMajorVersion(uint32_t* majorVersion) {
  OSVERSIONINFOA version = {};
  static_assert(sizeof(OSVERSIONINFOA) == 148);
  version.dwOSVersionInfoSize = sizeof(OSVERSIONINFOA);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  if (!::GetVersionExA(&version)) return ::GetLastError();
#pragma GCC diagnostic pop
  *majorVersion = version.dwMajorVersion;
  return 0;
}

uint32_t CreateNamedMutex(const char* upperCaseName, NamedMutex* mutex) {
  // Every account gets full access: a present, null DACL. The results of the
  // two calls are not examined; they cannot fail on a descriptor on the stack.
  SECURITY_DESCRIPTOR descriptor;
  SECURITY_ATTRIBUTES attributes;
  attributes.nLength = sizeof(SECURITY_ATTRIBUTES);  // 12 in the 32-bit build
  attributes.lpSecurityDescriptor = &descriptor;
  attributes.bInheritHandle = TRUE;
  ::InitializeSecurityDescriptor(&descriptor, SECURITY_DESCRIPTOR_REVISION);
  ::SetSecurityDescriptorDacl(&descriptor, TRUE, nullptr, FALSE);
  // A mutex that exists already is simply opened.
  HANDLE handle = ::CreateMutexA(&attributes, FALSE, upperCaseName);
  *mutex = handle;
  if (handle == nullptr) return ::GetLastError();
#if defined(SDSC_SYNC_POINTS)
  NoteHandleName(handle, upperCaseName);
#endif
  return 0;
}

uint32_t ApplyLowIntegrityLabel(NamedMutex mutex) {
  PSECURITY_DESCRIPTOR descriptor = nullptr;
  // Without the descriptor or its list the mutex simply stays unlabelled.
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(kLowIntegrityLabel, SDDL_REVISION_1, &descriptor,
                                                              nullptr)) {
    return 0;
  }
  BOOL present = FALSE;
  BOOL defaulted = FALSE;
  PACL sacl = nullptr;
  if (!::GetSecurityDescriptorSacl(descriptor, &present, &sacl, &defaulted)) {
    ::LocalFree(descriptor);
    return 0;
  }
  const DWORD result = ::SetSecurityInfo(static_cast<HANDLE>(mutex), SE_KERNEL_OBJECT, LABEL_SECURITY_INFORMATION,
                                         nullptr, nullptr, nullptr, sacl);
  ::LocalFree(descriptor);
  return result;
}

uint32_t WaitForNamedMutex(NamedMutex mutex) {
  HANDLE handle = static_cast<HANDLE>(mutex);
#if defined(SDSC_SYNC_POINTS)
  // Under a test scheduler a taker that finds the mutex owned gives the turn
  // to another thread until the owner lets it go.
  if (sync::Exploring()) {
    const std::string name = HandleName(handle);
    for (;;) {
      const DWORD waited = ::WaitForSingleObject(handle, 0);
      if (waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED) {
        SDSC_SYNC_TOOK(name.c_str());
        return 0;
      }
      if (waited != WAIT_TIMEOUT) return FailedWaitError();
      SDSC_SYNC_WAITING(name.c_str());
    }
  }
#endif
  // WAIT_ABANDONED: the previous owner ended while holding it; the mutex is
  // ours all the same.
  if (::WaitForSingleObject(handle, INFINITE) != WAIT_FAILED) return 0;
  return FailedWaitError();
}

uint32_t TryWaitForNamedMutex(NamedMutex mutex, bool* owned) {
  const DWORD waited = ::WaitForSingleObject(static_cast<HANDLE>(mutex), 0);
  *owned = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  if (waited != WAIT_FAILED) return 0;
  return FailedWaitError();
}

void CloseNamedMutex(NamedMutex mutex) {
  HANDLE handle = static_cast<HANDLE>(mutex);
#if defined(SDSC_SYNC_POINTS)
  const bool released = ::ReleaseMutex(handle) != FALSE;
  const std::string name = ForgetHandleName(handle);
  ::CloseHandle(handle);
  // Only a release wakes the scheduler's waiters: a handle that never owned
  // the mutex (a try that failed) changes nothing for them.
  if (released && !name.empty() && sync::Exploring()) SDSC_SYNC_RELEASED(name.c_str());
#else
  // Fails quietly when this thread does not own it.
  ::ReleaseMutex(handle);
  ::CloseHandle(handle);
#endif
}

}  // namespace sdsc::platform
