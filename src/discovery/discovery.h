// Finding phone apps on the local networks by UDP broadcast.
#pragma once

#include <windows.h>

enum {
    DiscoveryPort = 8738,
    MaxPhones = 32,
    PhoneAddressTextSize = 64,
};

struct PhoneAddress {
    WCHAR name[64];
    char address[PhoneAddressTextSize];
};

// Sizes of the interface list and of one reply.
enum {
    InterfaceRecordSize = 76,
    InterfaceListSize = 2432,  // room for 32 records
    MaxInterfaces = InterfaceListSize / InterfaceRecordSize,
    ReplyBufferSize = 127,
    MinReplySize = 6,
    DiscoveryWindowMs = 300,
    DiscoveryWaitMs = 50,
};

// Broadcasts the query and collects replies; returns the number of phones
// written to phones (0 to MaxPhones), names unique without regard to case.
int DiscoverPhones(PhoneAddress phones[MaxPhones]);

// From an interface list as SIO_GET_INTERFACE_LIST returns it (bytes long),
// the directed broadcast addresses (network byte order) of the interfaces
// that are up and not loopback, in list order: address | ~netmask. Returns
// how many were written to targets (at most maxTargets).
int DirectedBroadcastTargets(const char* list, DWORD bytes, ULONG* targets, int maxTargets);
