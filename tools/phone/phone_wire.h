// Framing of the phone protocol on a blocking TCP socket: exact-count sends
// and receives, length-prefixed strings, big-endian 64-bit numbers and status
// replies. Every function returns 1 on success and 0 when the connection is
// lost or timed out.
#pragma once
#include <cstddef>
#include <cstdint>

// Request codes, status codes, label bytes and the other fixed values are the
// plug-in's own: one definition for both ends of the wire.
#include "connection/protocol.h"

// The phone's error statuses. 3 (StatusLost) is what the client reports
// itself for a lost connection, so the phone never sends it.
enum {
    StatusRefused = 4,         // path outside the served folder, or malformed
    StatusFailed = 5,          // the file system refused (message says why)
    StatusUnknownRequest = 6,
};

enum {
    PhoneNonceSize = NonceSize,
    PhoneProofSize = ProofSize,
    PhoneWireStringMax = 65535,
    PhonePathMax = 6143,  // the longest phone path the plug-in sends, in bytes
};

int SendAll(int sock, const void* data, size_t len);
int RecvAll(int sock, void* data, size_t len);
int SendU64(int sock, uint64_t value);
int RecvU64(int sock, uint64_t* value);
int SendWireString(int sock, const void* text, size_t len);
// Reads a wire string of any length (up to 65535) into buf, which must hold
// 65536 bytes; *len gets its length and buf[*len] is set to 0.
int RecvWireString(int sock, char* buf, size_t* len);
// Status byte, then for a nonzero status the message as a wire string.
int SendStatus(int sock, int status, const char* message);

// Bytes gathered for one send, so that a listing does not cost five system
// calls per entry.
struct OutBuffer {
    int sock;
    size_t used;
    int failed;
    unsigned char data[65536];
};

void OutInit(OutBuffer* out, int sock);
void OutPut(OutBuffer* out, const void* data, size_t len);
void OutU64(OutBuffer* out, uint64_t value);
void OutString(OutBuffer* out, const void* text, size_t len);
// Sends what is gathered; 1 when everything so far went out.
int OutFlush(OutBuffer* out);
