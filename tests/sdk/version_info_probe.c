/*
 * Reads the version resource of Windows binaries back the way Explorer's
 * Properties and installers do (GetFileVersionInfo, VerQueryValue) and
 * checks it:
 *
 *   version_info_probe VERSION FILE ORIGINAL_NAME [FILE ORIGINAL_NAME...]
 *
 * VERSION is the project's (1.2.3): the fixed part's file and product
 * versions are 1.2.3.0, and the strings FileVersion and ProductVersion are
 * VERSION; OriginalFilename is ORIGINAL_NAME; FileDescription is not empty;
 * ProductName is "Brevoxa_SM". Prints what it read, one line per field, and
 * exits with 0 when every file passed.
 */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <windows.h>

static int failures;

static void Fail(const char* file, const char* what) {
  printf("FAIL: %s: %s\n", file, what);
  ++failures;
}

static const char* StringValue(void* info, const char* name) {
  char path[128];
  char* value = NULL;
  UINT length = 0;
  snprintf(path, sizeof path, "\\StringFileInfo\\040904B0\\%s", name);
  if (!VerQueryValueA(info, path, (void**)&value, &length) || length == 0) return NULL;
  return value;
}

static void CheckString(const char* file, void* info, const char* name, const char* expected) {
  const char* value = StringValue(info, name);
  printf("%s: %s \"%s\"\n", file, name, value != NULL ? value : "(none)");
  if (value == NULL) {
    Fail(file, name);
  } else if (expected != NULL && strcmp(value, expected) != 0) {
    Fail(file, name);
  }
}

static void CheckFile(const char* file, const char* originalName, const char* version, const DWORD parts[3]) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeA(file, &ignored);
  if (size == 0) {
    Fail(file, "no version resource (GetFileVersionInfoSizeA failed)");
    return;
  }
  void* info = malloc(size);
  if (info == NULL || !GetFileVersionInfoA(file, 0, size, info)) {
    Fail(file, "GetFileVersionInfoA failed");
    free(info);
    return;
  }
  VS_FIXEDFILEINFO* fixed = NULL;
  UINT fixedLength = 0;
  if (!VerQueryValueA(info, "\\", (void**)&fixed, &fixedLength) || fixedLength < sizeof *fixed ||
      fixed->dwSignature != VS_FFI_SIGNATURE) {
    Fail(file, "no fixed version information");
  } else {
    DWORD ms = MAKELONG(parts[1], parts[0]);
    DWORD ls = MAKELONG(0, parts[2]);
    printf("%s: file version %lu.%lu.%lu.%lu, product version %lu.%lu.%lu.%lu\n", file,
           (unsigned long)HIWORD(fixed->dwFileVersionMS), (unsigned long)LOWORD(fixed->dwFileVersionMS),
           (unsigned long)HIWORD(fixed->dwFileVersionLS), (unsigned long)LOWORD(fixed->dwFileVersionLS),
           (unsigned long)HIWORD(fixed->dwProductVersionMS), (unsigned long)LOWORD(fixed->dwProductVersionMS),
           (unsigned long)HIWORD(fixed->dwProductVersionLS), (unsigned long)LOWORD(fixed->dwProductVersionLS));
    if (fixed->dwFileVersionMS != ms || fixed->dwFileVersionLS != ls) Fail(file, "file version");
    if (fixed->dwProductVersionMS != ms || fixed->dwProductVersionLS != ls) Fail(file, "product version");
  }
  CheckString(file, info, "FileVersion", version);
  CheckString(file, info, "ProductVersion", version);
  CheckString(file, info, "OriginalFilename", originalName);
  CheckString(file, info, "ProductName", "Brevoxa_SM");
  CheckString(file, info, "FileDescription", NULL);
  free(info);
}

int main(int argc, char** argv) {
  DWORD parts[3] = {0, 0, 0};
  if (argc < 4 || argc % 2 != 0) {
    printf("usage: %s VERSION FILE ORIGINAL_NAME [FILE ORIGINAL_NAME...]\n", argv[0]);
    return 2;
  }
  if (sscanf(argv[1], "%lu.%lu.%lu", &parts[0], &parts[1], &parts[2]) != 3) {
    printf("not a version: %s\n", argv[1]);
    return 2;
  }
  for (int i = 2; i + 1 < argc; i += 2) CheckFile(argv[i], argv[i + 1], argv[1], parts);
  printf(failures == 0 ? "every version resource is as expected\n" : "%d check(s) failed\n", failures);
  return failures == 0 ? 0 : 1;
}
