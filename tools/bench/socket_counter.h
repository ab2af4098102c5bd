// Counts the socket calls a loaded module makes, by pointing its imports of
// recv and send at counting wrappers. The wrappers add a clock read and an
// increment to each call, well under a microsecond against the tens of
// microseconds a call costs under Wine.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <stdint.h>

struct SocketCounts {
    uint64_t recvCalls;
    uint64_t recvBytes;
    double recvSeconds;  // time spent inside recv
    uint64_t sendCalls;
    uint64_t sendBytes;
    double sendSeconds;
};

// Returns the number of import slots redirected (0: nothing will be counted).
int HookSocketCalls(HMODULE module);
SocketCounts ReadSocketCounts(void);
void ResetSocketCounts(void);
