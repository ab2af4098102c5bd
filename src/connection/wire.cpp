// Exact-count framing over a blocking socket. Every primitive stops at the
// first send or recv result of 0 or less; the caller then closes the socket.
#include "connection/wire.h"

#include <string.h>

#include "connection/wire_reader.h"

int SendAll(SOCKET s, const void* bytes, int count) {
    const char* next = (const char*)bytes;
    while (count > 0) {
        int sent = send(s, next, count, 0);
        if (sent <= 0) return 0;
        next += sent;
        count -= sent;
    }
    return 1;
}

int RecvAll(SOCKET s, void* buffer, int count) {
    char* next = (char*)buffer;
    while (count > 0) {
        int received = recv(s, next, count, 0);
        if (received <= 0) return 0;
        next += received;
        count -= received;
    }
    return 1;
}

int SendString(SOCKET s, const char* text) {
    size_t length = strlen(text);
    // A longer text cannot be framed; failing before any byte keeps the
    // stream aligned.
    if (length > 65535) return 0;
    unsigned char header[2] = {(unsigned char)(length >> 8), (unsigned char)(length & 0xFF)};
    if (!SendAll(s, header, 2)) return 0;
    if (length == 0) return 1;
    return SendAll(s, text, (int)length);
}

int RecvString(SOCKET s, char* buffer, int capacity) {
    int kept = 0;
    return RecvStringKept(s, buffer, capacity, &kept);
}

// The socket-level reads go through a reader without a buffer, which
// receives exactly what each field needs and nothing after it.
int RecvStringKept(SOCKET s, char* buffer, int capacity, int* keptLength) {
    WireReader reader;
    StartReader(&reader, s, NULL, 0);
    return ReadString(&reader, buffer, capacity, keptLength);
}

void EncodeU64(uint64_t value, unsigned char bytes[8]) {
    for (int i = 0; i < 8; i++) bytes[i] = (unsigned char)(value >> (56 - 8 * i));
}

int SendU64(SOCKET s, uint64_t value) {
    unsigned char bytes[8];
    EncodeU64(value, bytes);
    return SendAll(s, bytes, 8);
}

uint64_t DecodeU64(const unsigned char bytes[8]) {
    uint64_t result = 0;
    for (int i = 0; i < 8; i++) result = (result << 8) | bytes[i];
    return result;
}

int RecvU64(SOCKET s, uint64_t* value) {
    unsigned char bytes[8];
    if (!RecvAll(s, bytes, 8)) return 0;
    *value = DecodeU64(bytes);
    return 1;
}

int SendByte(SOCKET s, unsigned char value) { return SendAll(s, &value, 1); }

int RecvStatus(SOCKET s) {
    WireReader reader;
    StartReader(&reader, s, NULL, 0);
    return ReadStatus(&reader);
}
