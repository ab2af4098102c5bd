// Requests assembled in one buffer; every addition is bounded by its room.
#include "connection/wire_request.h"

#include <string.h>

#include "connection/wire.h"

// Fields are appended to a fixed buffer, and the first one that fails sets a flag that stays set
// until the next StartRequest. Callers can therefore add everything unchecked and test only
// SendRequest. StartRequest must come first, since it resets length and flag.
void StartRequest(WireRequest* request, unsigned char code) {
    request->length = 0;
    request->overflow = 0;
    AddRequestByte(request, code);
}

static void AddRequestBytes(WireRequest* request, const void* bytes, size_t count) {
    // Comparing with the remaining room avoids a sum that could wrap; length never exceeds the
    // capacity.
    if (request->overflow || count > (size_t)(RequestCapacity - request->length)) {
        request->overflow = 1;
        return;
    }
    memcpy(request->bytes + request->length, bytes, count);
    request->length += (int)count;
}

void AddRequestByte(WireRequest* request, unsigned char value) { AddRequestBytes(request, &value, 1); }

void AddRequestString(WireRequest* request, const char* text) {
    size_t length = strlen(text);
    if (length > 65535) {
        request->overflow = 1;
        return;
    }
    // High byte first: a length of 300 becomes 1, 44.
    unsigned char header[2] = {(unsigned char)(length >> 8), (unsigned char)(length & 0xFF)};
    AddRequestBytes(request, header, 2);
    AddRequestBytes(request, text, length);
}

void AddRequestU64(WireRequest* request, uint64_t value) {
    unsigned char bytes[8];
    EncodeU64(value, bytes);
    AddRequestBytes(request, bytes, 8);
}

int SendRequest(SOCKET s, const WireRequest* request) {
    if (request->overflow) return 0;
    return SendAll(s, request->bytes, request->length);
}
