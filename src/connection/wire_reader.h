// Reading replies through a receive buffer. Each recv asks for as much as the
// buffer has room for and takes what has arrived, so a stream of small fields
// costs one call per buffer-full instead of one per field; it is only called
// when the next field needs more bytes than the buffer holds, so it never
// waits for bytes the phone has not sent yet.
#pragma once

#include <winsock2.h>
#include <stdint.h>

struct WireReader {
    SOCKET socket;
    unsigned char* buffer;  // owned by the caller
    int capacity;
    int start;  // first byte not handed out yet
    int end;    // one past the last byte received
};

// A reader without a buffer (NULL, capacity 0) receives exactly what each
// field needs, like RecvAll.
void StartReader(WireReader* reader, SOCKET s, unsigned char* buffer, int capacity);
int ReadBytes(WireReader* reader, void* out, int count);
int SkipBytes(WireReader* reader, int count);
int ReadByte(WireReader* reader, unsigned char* value);
int ReadU64(WireReader* reader, uint64_t* value);
// A wire string: keeps at most capacity - 1 bytes, terminated, and consumes
// the rest. keptLength tells how many were kept (a zero byte may be inside).
int ReadString(WireReader* reader, char* buffer, int capacity, int* keptLength);
// The same after its 2-byte length, which the caller has read already.
int ReadStringBody(WireReader* reader, int length, char* buffer, int capacity, int* keptLength);
// Hands out up to most bytes that the buffer already holds, without a
// receive: sets *bytes to them and returns their count (0 when empty).
int TakeBuffered(WireReader* reader, int most, const unsigned char** bytes);
// Returns the status byte 0..255; StatusLost when the connection was lost
// before it. Logs the phone's message for every status but ok and exists.
int ReadStatus(WireReader* reader);
