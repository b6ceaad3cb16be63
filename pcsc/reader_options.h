// What a reader.conf entry says about one reader: its DEVICENAME is a device
// name as `sdsc list` prints it, optionally followed by options after '@':
//
//   DEVICENAME Symbian:E:-COM5
//   DEVICENAME Symbian:E:-COM5@sharing=give-back
//
// sharing=hold (the default) keeps the phone's port for pcscd's lifetime;
// sharing=give-back connects only while a client session is on. Without the
// option, the environment variable SDSC_PCSC_SHARING (hold or give-back)
// chooses for every reader.
//
//   DEVICENAME Symbian:E:-COM5@trace=/var/log/sdsc-trace
//
// trace=FILE (an absolute path) turns the library's wire trace on into FILE,
// as SDSC_TRACE=FILE in pcscd's environment does; the library reads it once
// for pcscd, so pcscd's own SDSC_TRACE, or else the option of the first
// reader pcscd creates, holds for all its readers (the environment is not
// changed once a reader's thread runs; a later reader's differing option is
// said in pcscd's log).
#pragma once

#include <optional>
#include <string>

#include "presence_tracker.h"

namespace sdsc::pcsc {

constexpr const char kSharingEnvironment[] = "SDSC_PCSC_SHARING";

struct ReaderOptions {
  std::string deviceName;
  Sharing sharing = Sharing::Hold;
};

std::optional<Sharing> ParseSharing(const std::string& text);

// The FILE of a DEVICENAME's trace=FILE option (empty: none); the entry
// itself is checked by ParseReaderOptions.
std::string ReaderTraceFile(const char* deviceName);

// The options of a DEVICENAME; `environmentSharing` is the value of
// SDSC_PCSC_SHARING (null when unset). Nothing when the text is not a device
// name or names an unknown option or value; then `why`, when given, says
// which, for pcscd's log.
std::optional<ReaderOptions> ParseReaderOptions(const char* deviceName, const char* environmentSharing,
                                                std::string* why = nullptr);

}  // namespace sdsc::pcsc
