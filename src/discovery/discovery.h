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

// Broadcasts the query and collects replies; returns the number of phones
// written to phones (0 to MaxPhones), names unique without regard to case.
int DiscoverPhones(PhoneAddress phones[MaxPhones]);
