/*
 * Brevoxa_SM: access to a smart SD card that sits in a phone attached to the
 * PC as a serial (COM) port. The phone agent, a program on the phone, owns
 * the card; this library reaches it over the port. The manual: brevoxa_sm(7)
 * and a page for each function (man 3 SDSCListDevs_SM, ...).
 *
 * A card is named by a device name, "Symbian:" + the card's drive as the
 * phone agent names it + "-" + the port name COM1 to COM255, for example
 * "Symbian:E:-COM5". SDSCListDevs_SM lists them; SDSCConnectDev_SM gives a
 * handle for one, which the card commands take and SDSCDisconnectDev_SM
 * gives back. On Linux, port COMn is the entry COMn of the directory
 * $SDSC_PORT_DIR (default /dev/sdsc), a link to the phone's tty.
 *
 * Result codes. Every function returns a 32-bit result code: 0
 * (SDSC_SUCCESS), one of the SDSC_ERR_* codes below, a phone agent's
 * nonzero status word, or a Windows system error code (ERROR_FILE_NOT_FOUND
 * 2 and ERROR_ACCESS_DENIED 5 from a port that cannot be opened; from the
 * named mutexes, on Linux the lock directory's refusals 3, 6 and 1307 among
 * others), all passed on unchanged. brevoxa_sm(7) lists each with what to
 * do.
 *
 * Outputs of variable length follow one rule: a null buffer asks for the
 * size (stored in the length cell; nothing else is written); a buffer
 * smaller than the result gives SDSC_ERR_BUFFER_TOO_SMALL with the size
 * stored and the buffer untouched; otherwise the data are copied and their
 * length stored. Length cells are required (SDSC_ERR_INVALID_PARAMETER when
 * null). On a failure nothing else is written, unless a function says so.
 *
 * Threads and processes. Any thread of any process may call any function at
 * any time; the calls run on the caller's thread. Named mutexes keep
 * processes apart: a machine-wide list mutex for listing, connecting and
 * disconnecting, and one per device for its card commands, which therefore
 * run one at a time per device; waits for them have no time-out. A port is
 * held by one process at a time, from its connect to its last disconnect.
 * An exchange with the phone agent waits at most the command read time for
 * its answer, 180 s an attempt, up to four attempts, and fails at once when
 * the phone is unplugged.
 */
#ifndef BREVOXA_SM_H
#define BREVOXA_SM_H

#include <stdint.h>

#if defined(_WIN32)
#define SDSC_API __stdcall
#else
#define SDSC_API
#endif

#if defined(BREVOXA_SM_BUILDING) && !defined(_WIN32)
#define SDSC_EXPORT __attribute__((visibility("default")))
#else
#define SDSC_EXPORT
#endif

/* A connected device: opaque, pointer-sized, compared by identity, never
 * dereferenced by callers; valid from SDSCConnectDev_SM to the last
 * SDSCDisconnectDev_SM (or the library's unload). */
typedef void* SDSC_HANDLE;

#define SDSC_SUCCESS 0x00000000u
#define SDSC_ERR_INVALID_PARAMETER 0x0F000001u
#define SDSC_ERR_NOT_FOUND 0x0F000002u
#define SDSC_ERR_NO_MEMORY 0x0F000003u
#define SDSC_ERR_BUFFER_TOO_SMALL 0x0F000004u
#define SDSC_ERR_DEVICE_REMOVED 0x0F00000Eu
#define SDSC_ERR_COMMUNICATION 0x0F000010u

/* The only scan mode SDSCListDevs_SM accepts: every port, COM1 to COM255. */
#define SDSC_SCAN_ALL_PORTS 2u

#ifdef __cplusplus
extern "C" {
#endif

/*
 * Connects to the card deviceName names and stores its handle in
 * *deviceHandle: probes the port, opens it for this process alone, and has
 * the phone agent open the card. A second connect of the same name in this
 * process tests that the phone still answers and gives the same handle,
 * counted once more (each connect needs its own disconnect).
 *   deviceName    in: a device name as SDSCListDevs_SM lists it (letter
 *                 case kept as written)
 *   deviceHandle  out: the handle; null on every failure
 * Returns 0; SDSC_ERR_INVALID_PARAMETER (a null argument, or not a device
 * name); ERROR_FILE_NOT_FOUND 2 (no such port); ERROR_ACCESS_DENIED 5
 * (another process holds the port, or this user may not open it);
 * SDSC_ERR_DEVICE_REMOVED (this process's connection to it has gone);
 * SDSC_ERR_COMMUNICATION (no phone agent answers as it must);
 * SDSC_ERR_NO_MEMORY; the agent's status word (it refused to open the
 * card); a named mutex's error.
 * Blocks for the probe (1.5 s at most per probe answer) and the card's open
 * (the command read time); the list mutex is waited for without a time-out,
 * 4.5 s at most behind another process's listing.
 */
SDSC_EXPORT uint32_t SDSC_API SDSCConnectDev_SM(const char* deviceName, SDSC_HANDLE* deviceHandle);

/*
 * Gives back one reference to a handle of SDSCConnectDev_SM. The last one
 * has the phone agent close the card, frees the port for other processes and
 * ends the handle.
 *   deviceHandle  in: the handle
 * Returns 0; SDSC_ERR_INVALID_PARAMETER (a null handle);
 * SDSC_ERR_NOT_FOUND (not connected, or disconnected as often as
 * connected); SDSC_ERR_COMMUNICATION or the agent's status word (the card's
 * close failed: the handle stays, with no reference, until a connect of the
 * same name takes it up again); a named mutex's error.
 * Waits for the list mutex without a time-out, and for the card's close at
 * most the command read time. Not while another thread uses the handle.
 */
SDSC_EXPORT uint32_t SDSC_API SDSCDisconnectDev_SM(SDSC_HANDLE deviceHandle);

/*
 * The firmware version of the card's controller, up to 8 bytes, no
 * terminator, by the output rule.
 *   deviceHandle           in: a handle of SDSCConnectDev_SM
 *   firmwareVersion        out, may be null (a size query)
 *   firmwareVersionLength  in: the buffer's size; out: the version's length
 * Returns 0; SDSC_ERR_NOT_FOUND (not a connected handle: nothing is sent);
 * SDSC_ERR_INVALID_PARAMETER (a null length cell);
 * SDSC_ERR_BUFFER_TOO_SMALL; SDSC_ERR_COMMUNICATION; the agent's status
 * word; SDSC_ERR_NO_MEMORY; a named mutex's error.
 * One exchange with the phone agent (a size query too), under the device's
 * mutex (waited for without a time-out).
 */
SDSC_EXPORT uint32_t SDSC_API SDSCGetFirmwareVer_SM(SDSC_HANDLE deviceHandle, uint8_t* firmwareVersion,
                                                    uint32_t* firmwareVersionLength);

/*
 * The card's flash identifier, up to 16 bytes, no terminator, by the output
 * rule.
 *   deviceHandle   in: a handle of SDSCConnectDev_SM
 *   flashId        out, may be null (a size query)
 *   flashIdLength  in: the buffer's size; out: the identifier's length
 * Returns as SDSCGetFirmwareVer_SM. One exchange, under the device's mutex.
 */
SDSC_EXPORT uint32_t SDSC_API SDSCGetFlashID_SM(SDSC_HANDLE deviceHandle, uint8_t* flashId, uint32_t* flashIdLength);

/*
 * The name of the phone behind deviceName, as its phone agent gave it when
 * this process last probed the port (a listing or a connect): at most 5
 * characters and a NUL, by the output rule. The phone is not asked.
 *   deviceName       in: a device name; only its port, after the first "-",
 *                    is used
 *   phoneName        out, may be null (a size query): the name and its NUL
 *   phoneNameLength  in: the buffer's size; out: the name's length plus one
 * Returns 0; SDSC_ERR_INVALID_PARAMETER (a null deviceName or length cell,
 * or no port name after a "-"); SDSC_ERR_NOT_FOUND (no phone found on the
 * port by this process, or gone since); SDSC_ERR_BUFFER_TOO_SMALL; a named
 * mutex's error.
 * Waits for the list mutex without a time-out; talks to no phone.
 */
SDSC_EXPORT uint32_t SDSC_API SDSCGetPhoneInfo_SM(const char* deviceName, char* phoneName, uint32_t* phoneNameLength);

/*
 * The card's I/O type: one 32-bit value, the phone agent's.
 *   deviceHandle  in: a handle of SDSCConnectDev_SM
 *   scioType      out, required: the value, written only on success
 * Returns as SDSCGetFirmwareVer_SM (SDSC_ERR_INVALID_PARAMETER for a null
 * scioType), never SDSC_ERR_BUFFER_TOO_SMALL. One exchange, under the
 * device's mutex.
 */
SDSC_EXPORT uint32_t SDSC_API SDSCGetSCIOType_SM(SDSC_HANDLE deviceHandle, uint32_t* scioType);

/*
 * The SDK version of the phone agent itself, up to 16 bytes, no terminator,
 * by the output rule.
 *   deviceHandle      in: a handle of SDSCConnectDev_SM
 *   sdkVersion        out, may be null (a size query)
 *   sdkVersionLength  in: the buffer's size; out: the version's length
 * Returns as SDSCGetFirmwareVer_SM. Two exchanges (one for an empty
 * version), under the device's mutex.
 */
SDSC_EXPORT uint32_t SDSC_API SDSCGetSDKVersion_SM(SDSC_HANDLE deviceHandle, uint8_t* sdkVersion,
                                                   uint32_t* sdkVersionLength);

/*
 * Scans COM1 to COM255 for phone agents, asks each phone found about its
 * card, and delivers the device names of every card this process can reach:
 * each name followed by a NUL, and one more NUL after the last (no device:
 * a single NUL, length 1), by the output rule. Names come in the order of
 * the scan's sixteen port groups (COM17 before COM2). A device this process
 * has connected is listed under the name it was connected with; a phone
 * whose port another process holds is not listed. Each call scans afresh,
 * so a size query and the call with the buffer scan twice (a phone that came
 * meanwhile gives SDSC_ERR_BUFFER_TOO_SMALL: ask again).
 *   deviceList        out, may be null (a size query): the names
 *   deviceListLength  in: the buffer's size; out: the list's length, every
 *                     NUL counted
 *   deviceCount       out, required: the number of cards, written only with
 *                     the list itself
 *   scanMode          in: SDSC_SCAN_ALL_PORTS
 *   reserved          in: never read
 * Returns 0; SDSC_ERR_INVALID_PARAMETER (a null length or count cell, or
 * another scan mode); SDSC_ERR_BUFFER_TOO_SMALL; SDSC_ERR_NO_MEMORY; a phone
 * agent's status word (it refused the card query: nothing is written); a
 * named mutex's error.
 * Waits for the list mutex without a time-out and holds it at most 4.5 s
 * (two probe answers' and a card query's read time, the ports probed in
 * parallel) plus the ports' opening; a phone slower than that is asked again
 * with the mutex let go, for up to the command read time.
 */
SDSC_EXPORT uint32_t SDSC_API SDSCListDevs_SM(char* deviceList, uint32_t* deviceListLength, uint32_t* deviceCount,
                                              uint32_t scanMode, uint32_t reserved);

/*
 * Resets the card and delivers its answer to reset (ATR), up to 64 bytes,
 * by the output rule; each call resets the card again (a size query too).
 *   deviceHandle  in: a handle of SDSCConnectDev_SM
 *   atr           out, may be null (a size query)
 *   atrLength     in: the buffer's size; out: the answer's length
 * Returns as SDSCGetFirmwareVer_SM. Two exchanges (one for an empty
 * answer), under the device's mutex.
 */
SDSC_EXPORT uint32_t SDSC_API SDSCResetCard_SM(SDSC_HANDLE deviceHandle, uint8_t* atr, uint32_t* atrLength);

/*
 * Resets the card's controller; the handle stays valid.
 *   deviceHandle  in: a handle of SDSCConnectDev_SM
 *   resetParam    in: handed to the phone agent unchanged (its meaning is
 *                 the agent's)
 * Returns as SDSCGetFirmwareVer_SM, never SDSC_ERR_BUFFER_TOO_SMALL. One
 * exchange, under the device's mutex.
 */
SDSC_EXPORT uint32_t SDSC_API SDSCResetController_SM(SDSC_HANDLE deviceHandle, uint32_t resetParam);

/*
 * Sends a command APDU to the card and delivers the whole response APDU,
 * its status bytes SW1 SW2 last, up to 4096 bytes, by the output rule (a
 * size query sends the command too).
 *   deviceHandle    in: a handle of SDSCConnectDev_SM
 *   commandApdu     in: the command; may be null when commandLength is 0
 *   commandLength   in: its length, 0 to 4092
 *   transmitParam   in: handed to the phone agent unchanged (0 unless the
 *                   agent asks for another value)
 *   response        out, may be null (a size query)
 *   responseLength  in: the buffer's size; out: the response's length
 * Returns 0 whatever status word the card answered;
 * SDSC_ERR_INVALID_PARAMETER (a null length cell, a command over 4092
 * bytes, or a null command of nonzero length: nothing is sent); the others
 * as SDSCGetFirmwareVer_SM.
 * Three exchanges, under the device's mutex.
 */
SDSC_EXPORT uint32_t SDSC_API SDSCTransmitEx_SM(SDSC_HANDLE deviceHandle, const uint8_t* commandApdu,
                                                uint32_t commandLength, uint32_t transmitParam, uint8_t* response,
                                                uint32_t* responseLength);

/*
 * SDSCTransmitEx_SM with the status word split off: response receives the
 * response data (at most 4094 bytes) and *statusWord SW1 * 256 + SW2
 * (0x9000: success). *statusWord is written whenever the exchange
 * succeeded, also for a size query and with SDSC_ERR_BUFFER_TOO_SMALL.
 *   statusWord  out, required
 * Returns as SDSCTransmitEx_SM (SDSC_ERR_INVALID_PARAMETER also for a null
 * statusWord; SDSC_ERR_COMMUNICATION also for a response shorter than its
 * status word).
 */
SDSC_EXPORT uint32_t SDSC_API SDSCTransmit_SM(SDSC_HANDLE deviceHandle, const uint8_t* commandApdu,
                                              uint32_t commandLength, uint32_t transmitParam, uint8_t* response,
                                              uint32_t* responseLength, uint32_t* statusWord);

#ifdef __cplusplus
}
#endif

#endif /* BREVOXA_SM_H */
