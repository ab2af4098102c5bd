/*
 * Moves exact byte counts over a socket and builds the protocol's numbers, strings and status
 * replies on top of SendAll and RecvAll. The Out functions gather bytes in an OutBuffer instead:
 * OutInit comes first, OutPut sends the buffer whenever it is full and more must go in, and a last
 * OutFlush sends the rest. A failed send sets a flag that stays set, so a caller may check just
 * that last result.
 */
#include "phone_wire.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <vector>

int SendAll(int sock, const void* data, size_t len) {
    const char* p = (const char*)data;
    while (len > 0) {
        // MSG_NOSIGNAL turns a closed peer into an error result instead of a SIGPIPE, which by
        // default ends the process. send may take only part of the data, hence the loop.
        ssize_t n = send(sock, p, len, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        p += n;
        len -= (size_t)n;
    }
    return 1;
}

int RecvAll(int sock, void* data, size_t len) {
    char* p = (char*)data;
    while (len > 0) {
        ssize_t n = recv(sock, p, len, 0);
        if (n < 0 && errno == EINTR) continue;
        // Zero means the peer closed; an expired socket time limit gives -1. In both cases data
        // may already be partly filled.
        if (n <= 0) return 0;
        p += n;
        len -= (size_t)n;
    }
    return 1;
}

static void PutU64(unsigned char* out, uint64_t value) {
    for (int i = 0; i < 8; i++) out[i] = (unsigned char)(value >> (56 - 8 * i));
}

int SendU64(int sock, uint64_t value) {
    unsigned char bytes[8];
    PutU64(bytes, value);
    return SendAll(sock, bytes, 8);
}

int RecvU64(int sock, uint64_t* value) {
    unsigned char bytes[8];
    if (!RecvAll(sock, bytes, 8)) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = v << 8 | bytes[i];
    *value = v;
    return 1;
}

int SendWireString(int sock, const void* text, size_t len) {
    if (len > PhoneWireStringMax) return 0;
    unsigned char head[2] = {(unsigned char)(len >> 8), (unsigned char)len};
    return SendAll(sock, head, 2) && SendAll(sock, text, len);
}

int RecvWireString(int sock, char* buf, size_t* len) {
    unsigned char head[2];
    if (!RecvAll(sock, head, 2)) return 0;
    // Two bytes say at most 65535, so the closing zero lands at index 65535 at the latest.
    size_t n = (size_t)head[0] << 8 | head[1];
    if (!RecvAll(sock, buf, n)) return 0;
    buf[n] = 0;
    *len = n;
    return 1;
}

int SendStatus(int sock, int status, const char* message) {
    // The message is not read for StatusOk, whose reply is the status byte alone.
    size_t len = status == StatusOk ? 0 : strlen(message);
    if (len > PhoneWireStringMax) len = PhoneWireStringMax;
    std::vector<unsigned char> bytes;
    bytes.push_back((unsigned char)status);
    if (status != StatusOk) {
        bytes.push_back((unsigned char)(len >> 8));
        bytes.push_back((unsigned char)len);
        bytes.insert(bytes.end(), message, message + len);
    }
    return SendAll(sock, bytes.data(), bytes.size());
}

void OutInit(OutBuffer* out, int sock) {
    out->sock = sock;
    out->used = 0;
    out->failed = 0;
}

void OutPut(OutBuffer* out, const void* data, size_t len) {
    const unsigned char* p = (const unsigned char*)data;
    while (len > 0 && !out->failed) {
        // With 65530 bytes used and 10 to add, 6 go in, the full buffer is sent, and 4 start the
        // next one.
        if (out->used == sizeof out->data) OutFlush(out);
        size_t room = sizeof out->data - out->used;
        size_t take = len < room ? len : room;
        memcpy(out->data + out->used, p, take);
        out->used += take;
        p += take;
        len -= take;
    }
}

void OutU64(OutBuffer* out, uint64_t value) {
    unsigned char bytes[8];
    PutU64(bytes, value);
    OutPut(out, bytes, 8);
}

void OutString(OutBuffer* out, const void* text, size_t len) {
    if (len > PhoneWireStringMax) len = PhoneWireStringMax;
    unsigned char head[2] = {(unsigned char)(len >> 8), (unsigned char)len};
    OutPut(out, head, 2);
    OutPut(out, text, len);
}

int OutFlush(OutBuffer* out) {
    if (!out->failed && out->used > 0 && !SendAll(out->sock, out->data, out->used)) out->failed = 1;
    // Emptied after a failure too, so the copy in OutPut that follows a flush has room.
    out->used = 0;
    return !out->failed;
}
