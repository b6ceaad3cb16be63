#include "platform/named_mutex.h"

#include <windows.h>
// After windows.h:
#include <aclapi.h>
#include <mbstring.h>
#include <sddl.h>

namespace sdsc::platform {

namespace {

// Lets processes of low integrity open the mutex: one mandatory-label entry,
// no write-up, low integrity level.
constexpr wchar_t kLowIntegrityLabel[] = L"S:(ML;;NW;;;LW)";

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
  // WAIT_ABANDONED: the previous owner ended while holding it; the mutex is
  // ours all the same.
  if (::WaitForSingleObject(static_cast<HANDLE>(mutex), INFINITE) != WAIT_FAILED) return 0;
  const DWORD error = ::GetLastError();
  return error != 0 ? error : ERROR_GEN_FAILURE;
}

uint32_t TryWaitForNamedMutex(NamedMutex mutex, bool* owned) {
  const DWORD waited = ::WaitForSingleObject(static_cast<HANDLE>(mutex), 0);
  *owned = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
  if (waited != WAIT_FAILED) return 0;
  const DWORD error = ::GetLastError();
  return error != 0 ? error : ERROR_GEN_FAILURE;
}

void CloseNamedMutex(NamedMutex mutex) {
  // Fails quietly when this thread does not own it.
  ::ReleaseMutex(static_cast<HANDLE>(mutex));
  ::CloseHandle(static_cast<HANDLE>(mutex));
}

}  // namespace sdsc::platform
