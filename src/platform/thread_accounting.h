// What both thread backends count and refuse for tests: threads started,
// handles not yet closed, and injected failures of starts and exit-code
// reads.
#pragma once

namespace sdsc::platform::thread_accounting {

// True when an injected failure refuses this start.
bool RefuseStart();
// True when an injected failure refuses this exit-code read.
bool RefuseExitCode();
void CountStarted();
void CountClosed();

}  // namespace sdsc::platform::thread_accounting
