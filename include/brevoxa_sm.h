/*
 * Brevoxa_SM: access to a smart SD card that sits in a phone attached to the
 * PC as a serial (COM) port. The phone agent owns the card; this library
 * reaches it over the port.
 *
 * Every function returns a 32-bit result code: 0 for success, one of the
 * SDSC_ERR_* codes below, a phone agent's nonzero status word, or a Windows
 * system error code (ERROR_FILE_NOT_FOUND 2, ERROR_ACCESS_DENIED 5, or a code
 * from creating a named mutex), all passed on unchanged.
 *
 * Outputs of variable length follow one rule: a null buffer asks for the
 * size (stored in the length cell); a buffer smaller than the result gives
 * SDSC_ERR_BUFFER_TOO_SMALL with the size stored and the buffer untouched;
 * otherwise the data are copied and their length stored.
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

/* Opaque, pointer-sized; compared by identity, never dereferenced by callers. */
typedef void* SDSC_HANDLE;

#define SDSC_SUCCESS 0x00000000u
#define SDSC_ERR_INVALID_PARAMETER 0x0F000001u
#define SDSC_ERR_NOT_FOUND 0x0F000002u
#define SDSC_ERR_NO_MEMORY 0x0F000003u
#define SDSC_ERR_BUFFER_TOO_SMALL 0x0F000004u
#define SDSC_ERR_DEVICE_REMOVED 0x0F00000Eu
#define SDSC_ERR_COMMUNICATION 0x0F000010u

/* The only scan mode SDSCListDevs_SM accepts. */
#define SDSC_SCAN_ALL_PORTS 2u

#ifdef __cplusplus
extern "C" {
#endif

SDSC_EXPORT uint32_t SDSC_API SDSCConnectDev_SM(const char* deviceName, SDSC_HANDLE* deviceHandle);
SDSC_EXPORT uint32_t SDSC_API SDSCDisconnectDev_SM(SDSC_HANDLE deviceHandle);
SDSC_EXPORT uint32_t SDSC_API SDSCGetFirmwareVer_SM(SDSC_HANDLE deviceHandle, uint8_t* firmwareVersion,
                                                    uint32_t* firmwareVersionLength);
SDSC_EXPORT uint32_t SDSC_API SDSCGetFlashID_SM(SDSC_HANDLE deviceHandle, uint8_t* flashId, uint32_t* flashIdLength);
SDSC_EXPORT uint32_t SDSC_API SDSCGetPhoneInfo_SM(const char* deviceName, char* phoneName, uint32_t* phoneNameLength);
SDSC_EXPORT uint32_t SDSC_API SDSCGetSCIOType_SM(SDSC_HANDLE deviceHandle, uint32_t* scioType);
SDSC_EXPORT uint32_t SDSC_API SDSCGetSDKVersion_SM(SDSC_HANDLE deviceHandle, uint8_t* sdkVersion,
                                                   uint32_t* sdkVersionLength);
SDSC_EXPORT uint32_t SDSC_API SDSCListDevs_SM(char* deviceList, uint32_t* deviceListLength, uint32_t* deviceCount,
                                              uint32_t scanMode, uint32_t reserved);
SDSC_EXPORT uint32_t SDSC_API SDSCResetCard_SM(SDSC_HANDLE deviceHandle, uint8_t* atr, uint32_t* atrLength);
SDSC_EXPORT uint32_t SDSC_API SDSCResetController_SM(SDSC_HANDLE deviceHandle, uint32_t resetParam);
SDSC_EXPORT uint32_t SDSC_API SDSCTransmitEx_SM(SDSC_HANDLE deviceHandle, const uint8_t* commandApdu,
                                                uint32_t commandLength, uint32_t transmitParam, uint8_t* response,
                                                uint32_t* responseLength);
SDSC_EXPORT uint32_t SDSC_API SDSCTransmit_SM(SDSC_HANDLE deviceHandle, const uint8_t* commandApdu,
                                              uint32_t commandLength, uint32_t transmitParam, uint8_t* response,
                                              uint32_t* responseLength, uint32_t* statusWord);

#ifdef __cplusplus
}
#endif

#endif /* BREVOXA_SM_H */
