// Connecting to a phone app and proving the pairing code in both directions.
#pragma once

#include <winsock2.h>

// Returns a phone connection or INVALID_SOCKET; outcome is always written.
// phoneName (64 units) is written only once the greeting has arrived.
SOCKET ConnectPhone(const char* address, const char* pairingCode, WCHAR* phoneName, int* outcome);

// Compares two byte strings looking at every byte. Returns 1 when equal.
int EqualConstantTime(const unsigned char* a, const unsigned char* b, int length);
