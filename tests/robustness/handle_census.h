// The handles of this process one by one, so that a count that grew can say
// which handles are new and of what kind (a socket, a thread, a file...).
#pragma once

#include <windows.h>
#include <string>
#include <vector>

struct HandleRecord {
    USHORT value;
    BYTE typeIndex;
};

// The process's handles from the system handle table; empty if it cannot be
// read.
std::vector<HandleRecord> TakeHandleCensus(void);
// One line per handle in after that is not in before (at most 40): value,
// kind, and for files the name. Empty when nothing is new.
std::string DescribeNewHandles(const std::vector<HandleRecord>& before, const std::vector<HandleRecord>& after);
// The process's handle count (CountProcessHandles), counted again for up
// to two seconds while it is above ceiling: a handle that Wine closes a
// moment after the call that ended with it goes away, a leaked one stays.
long SettledHandleCount(long ceiling);
