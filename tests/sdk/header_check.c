/*
 * The public header alone, compiled as C and as C++ at the highest warning
 * level a Visual Studio-style build (clang in MSVC mode) has: every
 * declaration must come through without a warning.
 */
#include "brevoxa_sm.h"

#ifdef __cplusplus
extern "C" {
#endif
uint32_t HeaderCheckListCards(char* deviceList, uint32_t* deviceListLength, uint32_t* deviceCount);
#ifdef __cplusplus
}
#endif

uint32_t HeaderCheckListCards(char* deviceList, uint32_t* deviceListLength, uint32_t* deviceCount) {
  return SDSCListDevs_SM(deviceList, deviceListLength, deviceCount, SDSC_SCAN_ALL_PORTS, 0);
}
