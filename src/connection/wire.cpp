// Exact-count framing over a blocking socket. Every primitive stops at the
// first send or recv result of 0 or less; the caller then closes the socket.
#include "connection/wire.h"

#include <string.h>

#include "connection/protocol.h"
#include "plugin/plugin_state.h"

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

int RecvStringKept(SOCKET s, char* buffer, int capacity, int* keptLength) {
    *keptLength = 0;
    unsigned char header[2];
    if (!RecvAll(s, header, 2)) return 0;
    int length = (header[0] << 8) | header[1];
    int kept = length < capacity - 1 ? length : capacity - 1;
    if (kept < 0) kept = 0;
    if (kept > 0 && !RecvAll(s, buffer, kept)) return 0;
    if (capacity > 0) buffer[kept] = 0;
    *keptLength = kept;
    // Consume the rest so that the next read starts after the string.
    int rest = length - kept;
    char discard[256];
    while (rest > 0) {
        int chunk = rest < (int)sizeof discard ? rest : (int)sizeof discard;
        if (!RecvAll(s, discard, chunk)) return 0;
        rest -= chunk;
    }
    return 1;
}

int SendU64(SOCKET s, uint64_t value) {
    unsigned char bytes[8];
    for (int i = 0; i < 8; i++) bytes[i] = (unsigned char)(value >> (56 - 8 * i));
    return SendAll(s, bytes, 8);
}

int RecvU64(SOCKET s, uint64_t* value) {
    unsigned char bytes[8];
    if (!RecvAll(s, bytes, 8)) return 0;
    uint64_t result = 0;
    for (int i = 0; i < 8; i++) result = (result << 8) | bytes[i];
    *value = result;
    return 1;
}

int SendByte(SOCKET s, unsigned char value) { return SendAll(s, &value, 1); }

int RecvStatus(SOCKET s) {
    unsigned char status;
    if (!RecvAll(s, &status, 1)) {
        LogError(L"The connection to the phone was lost.");
        return StatusLost;
    }
    if (status == StatusOk) return StatusOk;
    char message[StatusMessageCapacity];
    if (!RecvString(s, message, StatusMessageCapacity)) return status;
    if (status == StatusExists) return status;
    WCHAR text[StatusMessageCapacity];
    // The length is given (with -1, Wine swallows the terminator after a cut
    // multi-byte sequence); the text never takes more characters than bytes.
    int units = MultiByteToWideChar(CP_UTF8, 0, message, (int)strlen(message), text, StatusMessageCapacity - 1);
    text[units > 0 ? units : 0] = 0;
    LogError(text);
    return status;
}
