// Counts and times the system calls a loaded module makes, by pointing its
// imports of them at wrappers. A wrapper adds two clock reads and an increment
// to each call, well under a microsecond against the tens of microseconds a
// socket or file call costs under Wine.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <stdint.h>

enum {
    TimedRecv,
    TimedSend,
    TimedConnect,
    TimedSelect,
    TimedReadFile,
    TimedWriteFile,
    TimedCreateFile,
    TimedMoveFile,
    TimedProfileRead,
    TimedProfileSection,
    TimedRandom,
    TimedAttributes,
    TimedSetTime,
    TimedClose,
    TimedUnprotect,
    TimedSocket,
    TimedCloseSocket,
    TimedIoctl,
    TimedOption,
    TimedMalloc,
    TimedFree,
    TimedCount
};

// Names as they appear in the result lines ("recv_calls", "recv_seconds").
extern const char* const TimedNames[TimedCount];

struct CallCounts {
    uint64_t calls[TimedCount];
    double seconds[TimedCount];
    uint64_t recvBytes;
    uint64_t sendBytes;
};

// Returns the number of import slots redirected (0: nothing will be counted).
int HookCalls(HMODULE module);
CallCounts ReadCallCounts(void);
void ResetCallCounts(void);
