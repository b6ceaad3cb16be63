/*
 * A consumer of the DLL as a Windows developer builds one: it includes
 * brevoxa_sm.h, links against an import library and calls every export,
 * found through that import library, with null and zero arguments (each
 * answers at once, without reaching a port), many rounds in a loop. On x86
 * each call is made a second time with its arguments pushed by hand, and the
 * stack pointer after the call must be where it was before the pushes: the
 * export removed exactly its arguments, as __stdcall requires.
 *
 * Built two ways: by clang in MSVC mode and lld-link against Brevoxa_SM.lib
 * with no C runtime at all (the entry point is ConsumerEntry, the only
 * library kernel32's), and by mingw-w64 against libBrevoxa_SM.dll.a as an
 * ordinary C program. Prints one line per export and exits with 0 when every
 * call answered as expected.
 */
#include "brevoxa_sm.h"
#include "stack_delta.h"

/* The three kernel32 functions the program needs, declared here: a build
 * without a C runtime has no Windows headers either. */
__declspec(dllimport) void* __stdcall GetStdHandle(unsigned long handleNumber);
__declspec(dllimport) int __stdcall WriteFile(void* file, const void* buffer, unsigned long bytesToWrite,
                                              unsigned long* bytesWritten, void* overlapped);
__declspec(dllimport) __declspec(noreturn) void __stdcall ExitProcess(unsigned int exitCode);

#define STANDARD_OUTPUT ((unsigned long)-11)
#define ROUNDS 100

static uint32_t CallConnectDev(void) { return SDSCConnectDev_SM(0, 0); }
static uint32_t CallDisconnectDev(void) { return SDSCDisconnectDev_SM(0); }
static uint32_t CallGetFirmwareVer(void) { return SDSCGetFirmwareVer_SM(0, 0, 0); }
static uint32_t CallGetFlashID(void) { return SDSCGetFlashID_SM(0, 0, 0); }
static uint32_t CallGetPhoneInfo(void) { return SDSCGetPhoneInfo_SM(0, 0, 0); }
static uint32_t CallGetSCIOType(void) { return SDSCGetSCIOType_SM(0, 0); }
static uint32_t CallGetSDKVersion(void) { return SDSCGetSDKVersion_SM(0, 0, 0); }
static uint32_t CallListDevs(void) { return SDSCListDevs_SM(0, 0, 0, 0, 0); }
static uint32_t CallResetCard(void) { return SDSCResetCard_SM(0, 0, 0); }
static uint32_t CallResetController(void) { return SDSCResetController_SM(0, 0); }
static uint32_t CallTransmitEx(void) { return SDSCTransmitEx_SM(0, 0, 0, 0, 0, 0); }
static uint32_t CallTransmit(void) { return SDSCTransmit_SM(0, 0, 0, 0, 0, 0, 0); }

typedef void (*AnyFunction)(void);

typedef struct ExportCall {
  const char* name;
  AnyFunction function; /* the import's address, for the call by hand */
  uint32_t argumentWords;
  uint32_t expected;
  uint32_t (*callWithNulls)(void);
} ExportCall;

static const ExportCall kCalls[] = {
    {"SDSCConnectDev_SM", (AnyFunction)SDSCConnectDev_SM, 2, SDSC_ERR_INVALID_PARAMETER, CallConnectDev},
    {"SDSCDisconnectDev_SM", (AnyFunction)SDSCDisconnectDev_SM, 1, SDSC_ERR_INVALID_PARAMETER, CallDisconnectDev},
    {"SDSCGetFirmwareVer_SM", (AnyFunction)SDSCGetFirmwareVer_SM, 3, SDSC_ERR_NOT_FOUND, CallGetFirmwareVer},
    {"SDSCGetFlashID_SM", (AnyFunction)SDSCGetFlashID_SM, 3, SDSC_ERR_NOT_FOUND, CallGetFlashID},
    {"SDSCGetPhoneInfo_SM", (AnyFunction)SDSCGetPhoneInfo_SM, 3, SDSC_ERR_INVALID_PARAMETER, CallGetPhoneInfo},
    {"SDSCGetSCIOType_SM", (AnyFunction)SDSCGetSCIOType_SM, 2, SDSC_ERR_NOT_FOUND, CallGetSCIOType},
    {"SDSCGetSDKVersion_SM", (AnyFunction)SDSCGetSDKVersion_SM, 3, SDSC_ERR_NOT_FOUND, CallGetSDKVersion},
    {"SDSCListDevs_SM", (AnyFunction)SDSCListDevs_SM, 5, SDSC_ERR_INVALID_PARAMETER, CallListDevs},
    {"SDSCResetCard_SM", (AnyFunction)SDSCResetCard_SM, 3, SDSC_ERR_NOT_FOUND, CallResetCard},
    {"SDSCResetController_SM", (AnyFunction)SDSCResetController_SM, 2, SDSC_ERR_NOT_FOUND, CallResetController},
    {"SDSCTransmitEx_SM", (AnyFunction)SDSCTransmitEx_SM, 6, SDSC_ERR_NOT_FOUND, CallTransmitEx},
    {"SDSCTransmit_SM", (AnyFunction)SDSCTransmit_SM, 7, SDSC_ERR_INVALID_PARAMETER, CallTransmit},
};
#define CALL_COUNT (sizeof kCalls / sizeof kCalls[0])

#if defined(__i386__) || defined(_M_IX86)
#define CHECK_STACK 1
#else
#define CHECK_STACK 0
#endif

static void Write(const char* text) {
  unsigned long length = 0;
  unsigned long written = 0;
  while (text[length] != '\0') ++length;
  WriteFile(GetStdHandle(STANDARD_OUTPUT), text, length, &written, 0);
}

static void WriteHex(uint32_t value) {
  char digits[9];
  int i;
  for (i = 7; i >= 0; --i) {
    digits[i] = "0123456789ABCDEF"[value & 0xF];
    value >>= 4;
  }
  digits[8] = '\0';
  Write(digits);
}

/* One line per export: its name, what the last call answered, and "ok" or
 * what went wrong. Answers the number of exports that failed. */
static int CallEveryExport(void) {
  int failures = 0;
  size_t i;
  for (i = 0; i < CALL_COUNT; ++i) {
    const ExportCall* call = &kCalls[i];
    uint32_t result = 0;
    int wrongResults = 0;
    int unbalanced = 0;
    int round;
    for (round = 0; round < ROUNDS; ++round) {
      result = call->callWithNulls();
      if (result != call->expected) ++wrongResults;
#if CHECK_STACK
      {
        uint32_t pushedResult = 0;
        if (StackDeltaOfCall(call->function, call->argumentWords, &pushedResult) != 0) ++unbalanced;
        if (pushedResult != call->expected) ++wrongResults;
      }
#endif
    }
    Write(call->name);
    Write(" ");
    WriteHex(result);
    if (wrongResults != 0) {
      Write(" FAILED: wrong result, expected ");
      WriteHex(call->expected);
    }
    if (unbalanced != 0) Write(" FAILED: the stack is not balanced after the call");
    if (wrongResults == 0 && unbalanced == 0) Write(" ok");
    Write("\r\n");
    if (wrongResults != 0 || unbalanced != 0) ++failures;
  }
  Write(failures == 0 ? "every export answered as expected\r\n" : "some exports failed\r\n");
  return failures;
}

#if defined(_MSC_VER)
/* No C runtime: the process starts here. */
void ConsumerEntry(void);
void ConsumerEntry(void) { ExitProcess(CallEveryExport() == 0 ? 0 : 1); }
#else
int main(void) { return CallEveryExport() == 0 ? 0 : 1; }
#endif
