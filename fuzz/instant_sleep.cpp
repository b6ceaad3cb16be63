// The fuzz build's platform::Sleep, put in place of the system's by the
// linker (--wrap): the port scan polls its threads between sleeps, and with
// every port in memory there is nothing to wait for, so each poll only
// yields. Without it every enumeration would cost a poll interval, and the
// fuzzer would run a few inputs a second.
#include <cstdint>
#include <thread>

extern "C" void __wrap__ZN4sdsc8platform5SleepEj(uint32_t) { std::this_thread::yield(); }
