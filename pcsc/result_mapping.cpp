#include "result_mapping.h"

#include <ifdhandler.h>

#include <iterator>

#include "brevoxa_sm.h"

namespace sdsc::pcsc {
namespace {

// The library passes two Windows codes through from opening the port.
constexpr uint32_t kWindowsFileNotFound = 2;
constexpr uint32_t kWindowsAccessDenied = 5;

struct Mapping {
  uint32_t libraryResult;
  long ifdResponse;
  bool phoneGone;
};

constexpr Mapping kMappings[] = {
    {SDSC_SUCCESS, IFD_SUCCESS, false},
    // The handle is no longer registered: the library dropped the connection
    // (its phone was found gone by a scan or a connect). No card.
    {SDSC_ERR_NOT_FOUND, IFD_ICC_NOT_PRESENT, true},
    // The remembered connection's port no longer leads to its phone. No card.
    {SDSC_ERR_DEVICE_REMOVED, IFD_ICC_NOT_PRESENT, true},
    // The port does not exist: the phone is unplugged. No card.
    {kWindowsFileNotFound, IFD_ICC_NOT_PRESENT, true},
    // Another program holds the port (a direct user of the library): the card
    // cannot be reached from here, which to pcscd is no card.
    {kWindowsAccessDenied, IFD_ICC_NOT_PRESENT, true},
    // The phone agent did not answer as the protocol requires: a
    // communication error; whether the phone is still there is checked on
    // the next presence poll.
    {SDSC_ERR_COMMUNICATION, IFD_COMMUNICATION_ERROR, false},
    // The caller's buffer is smaller than the card's answer: pcscd reports it
    // to the client as an insufficient buffer.
    {SDSC_ERR_BUFFER_TOO_SMALL, IFD_ERROR_INSUFFICIENT_BUFFER, false},
    // The driver checks what it passes, so a refusal here is the library's
    // own limit; there is no closer IFD code than the generic error.
    {SDSC_ERR_INVALID_PARAMETER, IFD_COMMUNICATION_ERROR, false},
    // Out of memory: the operation did not take place; generic error.
    {SDSC_ERR_NO_MEMORY, IFD_COMMUNICATION_ERROR, false},
};

const Mapping* Find(uint32_t libraryResult) {
  for (const Mapping& mapping : kMappings) {
    if (mapping.libraryResult == libraryResult) return &mapping;
  }
  return nullptr;
}

}  // namespace

long IfdResponseFor(uint32_t libraryResult) {
  const Mapping* mapping = Find(libraryResult);
  // Any other value is a phone agent's status word (or a system code from a
  // named mutex): the phone is there but refused the command, a
  // communication error to pcscd; the card stays present.
  return mapping != nullptr ? mapping->ifdResponse : IFD_COMMUNICATION_ERROR;
}

bool MeansPhoneGone(uint32_t libraryResult) {
  const Mapping* mapping = Find(libraryResult);
  return mapping != nullptr && mapping->phoneGone;
}

}  // namespace sdsc::pcsc
