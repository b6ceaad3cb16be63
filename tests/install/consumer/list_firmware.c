/* A program built against an installed Brevoxa_SM: lists the devices and
 * prints the firmware version of the first one's card. */
#include <brevoxa_sm.h>
#include <stdio.h>
#include <stdlib.h>

int main(void) {
  uint32_t length = 0, count = 0;
  /* With NULL for the list, this call asks only for the size: length comes back with the room the
     second call needs. */
  uint32_t rc = SDSCListDevs_SM(NULL, &length, &count, SDSC_SCAN_ALL_PORTS, 0);
  if (rc != SDSC_SUCCESS) {
    fprintf(stderr, "list (size): 0x%08X\n", (unsigned)rc);
    return 1;
  }
  /* One zeroed byte more than reported, so list[0] can be read even when length is 0 and the text
     has an end. */
  char* list = calloc(length + 1, 1);
  if (list == NULL) return 1;
  rc = SDSCListDevs_SM(list, &length, &count, SDSC_SCAN_ALL_PORTS, 0);
  if (rc != SDSC_SUCCESS || list[0] == '\0') {
    fprintf(stderr, "list: 0x%08X, %s\n", (unsigned)rc, list[0] == '\0' ? "no device" : "failed");
    free(list);
    return 1;
  }
  printf("device %s\n", list);

  SDSC_HANDLE card = NULL;
  rc = SDSCConnectDev_SM(list, &card);
  if (rc != SDSC_SUCCESS) {
    fprintf(stderr, "connect: 0x%08X\n", (unsigned)rc);
    free(list);
    return 1;
  }
  uint8_t firmware[8];
  uint32_t firmwareLength = sizeof firmware;
  /* firmwareLength goes in as the 8 bytes of room and comes back as the number of bytes to print. */
  rc = SDSCGetFirmwareVer_SM(card, firmware, &firmwareLength);
  if (rc == SDSC_SUCCESS) {
    printf("firmware");
    for (uint32_t i = 0; i < firmwareLength; ++i) printf(" %02X", firmware[i]);
    printf("\n");
  } else {
    fprintf(stderr, "firmware: 0x%08X\n", (unsigned)rc);
  }
  /* The card is let go even after a failed version call, and rc keeps that earlier failure for the
     exit code. */
  uint32_t disconnected = SDSCDisconnectDev_SM(card);
  free(list);
  return rc == SDSC_SUCCESS && disconnected == SDSC_SUCCESS ? 0 : 1;
}
