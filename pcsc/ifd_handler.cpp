// The IFD handler entry points (version 3 of pcsc-lite's driver interface)
// that pcscd calls: each finds the reader of its unit and hands over to it.
// Nothing here throws: every exception would cross into pcscd, so the few
// places that allocate catch it and answer an error.
// pcsc-lite's header declares the entry points without C linkage of its own.
extern "C" {
#include <ifdhandler.h>
#include <reader.h>
}

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "driver_log.h"
#include "lock_directory.h"
#include "phone_reader.h"
#include "reader_features.h"
#include "reader_options.h"
#include "reader_table.h"

#define SDSC_IFD_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

using sdsc::pcsc::FindReader;
using sdsc::pcsc::NamesSlotZero;

// Readers one driver serves at once: as many as pcscd can have.
constexpr unsigned long kSimultaneousReaders = PCSCLITE_MAX_READERS_CONTEXTS;

RESPONSECODE CopyOut(const void* data, size_t length, PUCHAR destination, PDWORD destinationLength) {
  if (destinationLength == nullptr || (destination == nullptr && length != 0)) return IFD_COMMUNICATION_ERROR;
  if (*destinationLength < length) {
    *destinationLength = 0;
    return IFD_ERROR_INSUFFICIENT_BUFFER;
  }
  if (length != 0) std::memcpy(destination, data, length);
  *destinationLength = length;
  return IFD_SUCCESS;
}

RESPONSECODE CopyByte(unsigned value, PDWORD length, PUCHAR destination) {
  const uint8_t byte = static_cast<uint8_t>(value);
  return CopyOut(&byte, 1, destination, length);
}

RESPONSECODE CopyWord(uint32_t value, PDWORD length, PUCHAR destination) {
  return CopyOut(&value, sizeof value, destination, length);
}

// pcscd's event thread for a reader calls this between its questions for the
// card's presence (TAG_IFD_POLLING_THREAD_WITH_TIMEOUT); `timeout` is pcscd's
// limit in milliseconds.
RESPONSECODE WaitForCardEvent(DWORD Lun, int timeout) {
  const std::shared_ptr<sdsc::pcsc::Reader> reader = FindReader(Lun);
  if (reader == nullptr) return IFD_NO_SUCH_DEVICE;
  return reader->WaitForEvent(std::chrono::milliseconds(std::max(timeout, 0)));
}

// pcscd calls this (TAG_IFD_STOP_POLLING_THREAD) to end the wait of a
// reader's event thread: before it ends the thread and waits for it, and
// when a client's disconnect starts the power-off grace period. The thread
// is not cancelled (its wait is C++ with locks and descriptors of its own).
RESPONSECODE StopCardEvents(DWORD Lun) {
  const std::shared_ptr<sdsc::pcsc::Reader> reader = FindReader(Lun);
  if (reader != nullptr) reader->StopEvents();
  return IFD_SUCCESS;
}

using CardEventFunction = RESPONSECODE (*)(DWORD, int);
using StopFunction = RESPONSECODE (*)(DWORD);

}  // namespace

SDSC_IFD_EXPORT RESPONSECODE IFDHCreateChannelByName(DWORD Lun, LPSTR DeviceName) {
  if (!NamesSlotZero(Lun)) return IFD_NO_SUCH_DEVICE;
  try {
    std::string why;
    const auto options = sdsc::pcsc::ParseReaderOptions(DeviceName, std::getenv(sdsc::pcsc::kSharingEnvironment), &why);
    if (!options) {
      sdsc::pcsc::LogError("no reader: %s", why.c_str());
      return IFD_NO_SUCH_DEVICE;
    }
    // The library reads SDSC_TRACE at its first call, which a reader's
    // thread makes; pcscd's own value stays. The environment is set only
    // while no reader's thread runs: later, other readers' threads read it
    // inside the library, and a later reader's option is not used.
    const std::string traceFile = sdsc::pcsc::ReaderTraceFile(DeviceName);
    if (!traceFile.empty()) {
      if (!sdsc::pcsc::ReaderThreadsStarted()) {
        setenv("SDSC_TRACE", traceFile.c_str(), 0);
      } else {
        const char* settled = std::getenv("SDSC_TRACE");
        if (settled == nullptr || traceFile != settled) {
          sdsc::pcsc::LogError("%s: trace=%s is not used: the wire trace was settled as the first reader started (%s)",
                               options->deviceName.c_str(), traceFile.c_str(),
                               settled != nullptr ? settled : "no trace");
        }
      }
    }
    if (!sdsc::pcsc::UsePrivateLockDirectory(&why)) {
      sdsc::pcsc::LogError("no reader for %s: %s", options->deviceName.c_str(), why.c_str());
      return IFD_COMMUNICATION_ERROR;
    }
    auto reader = std::make_shared<sdsc::pcsc::Reader>(*options);
    if (!sdsc::pcsc::AddReader(Lun, reader)) return IFD_COMMUNICATION_ERROR;
    // The reader's thread reaches the phone; nothing here waits for it.
    if (!reader->Open()) {
      sdsc::pcsc::RemoveReader(Lun);
      sdsc::pcsc::LogError("no reader for %s: no thread could be started", options->deviceName.c_str());
      return IFD_COMMUNICATION_ERROR;
    }
    return IFD_SUCCESS;
  } catch (const std::bad_alloc&) {
    return IFD_COMMUNICATION_ERROR;
  }
}

// A reader.conf entry without DEVICENAME: there is no device name to reach.
SDSC_IFD_EXPORT RESPONSECODE IFDHCreateChannel(DWORD, DWORD) {
  sdsc::pcsc::LogError("no reader: the reader.conf entry has no DEVICENAME");
  return IFD_NO_SUCH_DEVICE;
}

SDSC_IFD_EXPORT RESPONSECODE IFDHCloseChannel(DWORD Lun) {
  std::shared_ptr<sdsc::pcsc::Reader> reader = sdsc::pcsc::RemoveReader(Lun);
  if (reader == nullptr) return IFD_NO_SUCH_DEVICE;
  // The card is closed on the phone and the port freed, waited for a
  // moment only: a phone that does not answer must not hold up pcscd.
  reader->Close();
  return IFD_SUCCESS;
}

SDSC_IFD_EXPORT RESPONSECODE IFDHGetCapabilities(DWORD Lun, DWORD Tag, PDWORD Length, PUCHAR Value) {
  if (!NamesSlotZero(Lun)) return IFD_NO_SUCH_DEVICE;
  if (Length == nullptr) return IFD_COMMUNICATION_ERROR;
  switch (Tag) {
    case TAG_IFD_SIMULTANEOUS_ACCESS:
      return CopyByte(kSimultaneousReaders, Length, Value);
    case TAG_IFD_THREAD_SAFE:
      return CopyByte(1, Length, Value);
    case TAG_IFD_SLOTS_NUMBER:
      return CopyByte(1, Length, Value);
    case TAG_IFD_SLOT_THREAD_SAFE:
      return CopyByte(0, Length, Value);
    case SCARD_ATTR_MAXINPUT:
      return CopyWord(sdsc::pcsc::kMaxCommandApdu, Length, Value);
    case TAG_IFD_POLLING_THREAD_WITH_TIMEOUT: {
      const CardEventFunction function = &WaitForCardEvent;
      return CopyOut(&function, sizeof function, Value, Length);
    }
    case TAG_IFD_POLLING_THREAD_KILLABLE:
      return CopyByte(0, Length, Value);
    case TAG_IFD_STOP_POLLING_THREAD: {
      const StopFunction function = &StopCardEvents;
      return CopyOut(&function, sizeof function, Value, Length);
    }
    case TAG_IFD_ATR:
    case SCARD_ATTR_ATR_STRING: {
      const std::shared_ptr<sdsc::pcsc::Reader> reader = FindReader(Lun);
      if (reader == nullptr) return IFD_NO_SUCH_DEVICE;
      try {
        const std::vector<uint8_t> atr = reader->Atr();
        return CopyOut(atr.data(), atr.size(), Value, Length);
      } catch (const std::bad_alloc&) {
        return IFD_COMMUNICATION_ERROR;
      }
    }
    default:
      return IFD_ERROR_TAG;
  }
}

SDSC_IFD_EXPORT RESPONSECODE IFDHSetCapabilities(DWORD Lun, DWORD, DWORD, PUCHAR) {
  return NamesSlotZero(Lun) ? IFD_NOT_SUPPORTED : IFD_NO_SUCH_DEVICE;
}

// The phone takes whole APDUs; the transmission protocol of the card is the
// phone's affair, so T=0 and T=1 are both accepted as they are.
SDSC_IFD_EXPORT RESPONSECODE IFDHSetProtocolParameters(DWORD Lun, DWORD Protocol, UCHAR, UCHAR, UCHAR, UCHAR) {
  if (FindReader(Lun) == nullptr) return IFD_NO_SUCH_DEVICE;
  if (Protocol != SCARD_PROTOCOL_T0 && Protocol != SCARD_PROTOCOL_T1) return IFD_PROTOCOL_NOT_SUPPORTED;
  return IFD_SUCCESS;
}

SDSC_IFD_EXPORT RESPONSECODE IFDHPowerICC(DWORD Lun, DWORD Action, PUCHAR Atr, PDWORD AtrLength) {
  const std::shared_ptr<sdsc::pcsc::Reader> reader = FindReader(Lun);
  if (reader == nullptr) return IFD_NO_SUCH_DEVICE;
  switch (Action) {
    case IFD_POWER_DOWN:
      if (AtrLength != nullptr) *AtrLength = 0;
      return reader->PowerDown();
    case IFD_POWER_UP:
    case IFD_RESET: {
      if (Atr == nullptr || AtrLength == nullptr) return IFD_COMMUNICATION_ERROR;
      size_t length = *AtrLength;
      const RESPONSECODE result = reader->PowerUp(Atr, &length);
      *AtrLength = result == IFD_SUCCESS ? length : 0;
      return result;
    }
    default:
      return IFD_NOT_SUPPORTED;
  }
}

SDSC_IFD_EXPORT RESPONSECODE IFDHTransmitToICC(DWORD Lun, SCARD_IO_HEADER SendPci, PUCHAR TxBuffer, DWORD TxLength,
                                               PUCHAR RxBuffer, PDWORD RxLength, PSCARD_IO_HEADER RecvPci) {
  if (RxLength == nullptr || (RxBuffer == nullptr && *RxLength != 0)) return IFD_COMMUNICATION_ERROR;
  const std::shared_ptr<sdsc::pcsc::Reader> reader = FindReader(Lun);
  if (reader == nullptr) {
    *RxLength = 0;
    return IFD_NO_SUCH_DEVICE;
  }
  size_t length = *RxLength;
  const RESPONSECODE result = reader->Transmit(TxBuffer, TxLength, RxBuffer, &length);
  *RxLength = length;
  if (RecvPci != nullptr) {
    RecvPci->Protocol = SendPci.Protocol;
    RecvPci->Length = 0;
  }
  return result;
}

SDSC_IFD_EXPORT RESPONSECODE IFDHControl(DWORD Lun, DWORD dwControlCode, PUCHAR TxBuffer, DWORD, PUCHAR RxBuffer,
                                         DWORD RxLength, LPDWORD pdwBytesReturned) {
  (void)TxBuffer;
  if (pdwBytesReturned == nullptr) return IFD_COMMUNICATION_ERROR;
  *pdwBytesReturned = 0;
  if (FindReader(Lun) == nullptr) return IFD_NO_SUCH_DEVICE;
  try {
    std::vector<uint8_t> answer;
    if (dwControlCode == CM_IOCTL_GET_FEATURE_REQUEST) {
      answer = sdsc::pcsc::FeatureList();
    } else if (dwControlCode == sdsc::pcsc::TlvPropertiesControlCode()) {
      answer = sdsc::pcsc::TlvProperties();
    } else {
      return IFD_ERROR_NOT_SUPPORTED;
    }
    DWORD length = RxLength;
    const RESPONSECODE result = CopyOut(answer.data(), answer.size(), RxBuffer, &length);
    *pdwBytesReturned = length;
    return result;
  } catch (const std::bad_alloc&) {
    return IFD_COMMUNICATION_ERROR;
  }
}

SDSC_IFD_EXPORT RESPONSECODE IFDHICCPresence(DWORD Lun) {
  const std::shared_ptr<sdsc::pcsc::Reader> reader = FindReader(Lun);
  if (reader == nullptr) return IFD_NO_SUCH_DEVICE;
  return reader->Presence();
}
