// Framing of the TCP protocol: exact-count sends and receives, strings,
// numbers and the phone's status reply.
#pragma once

#include <winsock2.h>
#include <stdint.h>

int SendAll(SOCKET s, const void* bytes, int count);
int RecvAll(SOCKET s, void* buffer, int count);
int SendString(SOCKET s, const char* text);
int RecvString(SOCKET s, char* buffer, int capacity);
// The same, also telling how many bytes were kept, so that a caller can see a
// zero byte inside the text.
int RecvStringKept(SOCKET s, char* buffer, int capacity, int* keptLength);
// Big-endian, most significant byte first.
void EncodeU64(uint64_t value, unsigned char bytes[8]);
int SendU64(SOCKET s, uint64_t value);
uint64_t DecodeU64(const unsigned char bytes[8]);
int RecvU64(SOCKET s, uint64_t* value);
int SendByte(SOCKET s, unsigned char value);
// Returns the status byte 0..255; StatusLost when the connection was lost
// before it. Logs the phone's message for every status but ok and exists.
int RecvStatus(SOCKET s);
