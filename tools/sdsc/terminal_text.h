// Text a phone supplied (its name, the drive in a device name), as the tool
// prints it: a terminal acts on control bytes (ESC sequences clear or reset
// it, CR and LF forge lines), so none of them reaches it raw.
#pragma once

#include <string>
#include <string_view>

namespace sdsc::tool {

// The text with every byte outside printable ASCII (0x20 to 0x7E) written as
// \xHH in lower-case hex (ESC is \x1b, LF \x0a); printable text stays as it
// is.
std::string TerminalText(std::string_view text);

}  // namespace sdsc::tool
