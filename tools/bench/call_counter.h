// Counts and times the socket and file calls a loaded module makes, by
// pointing its imports of recv, send, ReadFile and WriteFile at wrappers. A
// wrapper adds two clock reads and an increment to each call, well under a
// microsecond against the tens of microseconds a call costs under Wine.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <stdint.h>

struct CallCounts {
    uint64_t recvCalls;
    uint64_t recvBytes;
    double recvSeconds;  // time spent inside recv
    uint64_t sendCalls;
    uint64_t sendBytes;
    double sendSeconds;
    uint64_t readCalls;
    double readSeconds;
    uint64_t writeCalls;
    double writeSeconds;
};

// Returns the number of import slots redirected (0: nothing will be counted).
int HookCalls(HMODULE module);
CallCounts ReadCallCounts(void);
void ResetCallCounts(void);
