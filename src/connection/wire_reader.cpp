// The receive buffer behind the replies. Bytes are handed out from the buffer
// until it is empty, and only then is it refilled, so nothing is ever moved
// inside it.
#include "connection/wire_reader.h"

#include <string.h>

#include "connection/protocol.h"
#include "connection/wire.h"
#include "plugin/plugin_state.h"

void StartReader(WireReader* reader, SOCKET s, unsigned char* buffer, int capacity) {
    reader->socket = s;
    reader->buffer = buffer;
    reader->capacity = capacity;
    reader->start = 0;
    reader->end = 0;
}

// Refills the empty buffer with whatever has arrived, at least one byte.
static int FillReader(WireReader* reader) {
    int received = recv(reader->socket, (char*)reader->buffer, reader->capacity, 0);
    if (received <= 0) return 0;
    reader->start = 0;
    reader->end = received;
    return 1;
}

// Hands out count bytes into out, or drops them when out is NULL.
static int TakeBytes(WireReader* reader, unsigned char* out, int count) {
    char discard[256];
    while (count > 0) {
        int buffered = reader->end - reader->start;
        if (buffered == 0 && count >= reader->capacity) {
            // The field fills the buffer anyway: receive it in place, never
            // asking for more than it needs.
            char* into = out != NULL ? (char*)out : discard;
            int room = out != NULL || count < (int)sizeof discard ? count : (int)sizeof discard;
            int received = recv(reader->socket, into, room, 0);
            if (received <= 0) return 0;
            if (out != NULL) out += received;
            count -= received;
            continue;
        }
        if (buffered == 0) {
            if (!FillReader(reader)) return 0;
            buffered = reader->end - reader->start;
        }
        int taken = buffered < count ? buffered : count;
        if (out != NULL) {
            memcpy(out, reader->buffer + reader->start, (size_t)taken);
            out += taken;
        }
        reader->start += taken;
        count -= taken;
    }
    return 1;
}

int ReadBytes(WireReader* reader, void* out, int count) { return TakeBytes(reader, (unsigned char*)out, count); }

int SkipBytes(WireReader* reader, int count) { return TakeBytes(reader, NULL, count); }

int TakeBuffered(WireReader* reader, int most, const unsigned char** bytes) {
    int buffered = reader->end - reader->start;
    int taken = buffered < most ? buffered : most;
    *bytes = reader->buffer + reader->start;
    reader->start += taken;
    return taken;
}

int ReadByte(WireReader* reader, unsigned char* value) { return ReadBytes(reader, value, 1); }

int ReadU64(WireReader* reader, uint64_t* value) {
    unsigned char bytes[8];
    if (!ReadBytes(reader, bytes, 8)) return 0;
    *value = DecodeU64(bytes);
    return 1;
}

int ReadString(WireReader* reader, char* buffer, int capacity, int* keptLength) {
    *keptLength = 0;
    unsigned char header[2];
    if (!ReadBytes(reader, header, 2)) return 0;
    return ReadStringBody(reader, (header[0] << 8) | header[1], buffer, capacity, keptLength);
}

int ReadStringBody(WireReader* reader, int length, char* buffer, int capacity, int* keptLength) {
    *keptLength = 0;
    int kept = length < capacity - 1 ? length : capacity - 1;
    if (kept < 0) kept = 0;
    if (kept > 0 && !ReadBytes(reader, buffer, kept)) return 0;
    if (capacity > 0) buffer[kept] = 0;
    *keptLength = kept;
    // The rest goes, so that the next read starts after the string.
    return SkipBytes(reader, length - kept);
}

int ReadStatus(WireReader* reader) {
    unsigned char status;
    if (!ReadByte(reader, &status)) {
        LogError(L"The connection to the phone was lost.");
        return StatusLost;
    }
    if (status == StatusOk) return StatusOk;
    char message[StatusMessageCapacity];
    int kept = 0;
    if (!ReadString(reader, message, StatusMessageCapacity, &kept)) return status;
    if (status == StatusExists) return status;
    WCHAR text[StatusMessageCapacity];
    // The length is given (with -1, Wine swallows the terminator after a cut
    // multi-byte sequence); the text never takes more characters than bytes.
    int units = MultiByteToWideChar(CP_UTF8, 0, message, (int)strlen(message), text, StatusMessageCapacity - 1);
    text[units > 0 ? units : 0] = 0;
    LogError(text);
    return status;
}
