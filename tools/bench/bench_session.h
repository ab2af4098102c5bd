// The reference client's side of the phone protocol, shared by the
// reference programs and by the plug-in bench, which interleaves reference
// handshakes with its operations: what the least client does, and where its
// time goes.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <stdint.h>

struct Counters {
    uint64_t recvCalls;
    uint64_t sendCalls;
    double transferSeconds;  // inside recv or send while moving content
    double fileSeconds;      // inside ReadFile or WriteFile
};
extern Counters counters;

// Where one handshake's time goes, filled by OpenSession.
struct HandshakePhases {
    double connect;   // TCP connect
    double greeting;  // magic, nonce and name from the phone
    double random;    // acquiring the random generator, drawing the nonce, releasing it
    double proofs;    // both proofs and the verdict
};
extern HandshakePhases phases;

// How the client nonce is drawn: RandomPerCall acquires and releases the
// CryptoAPI provider around every draw, as the plug-in once did; RandomKept
// keeps one provider for the process; RandomRtl uses advapi32's RtlGenRandom;
// RandomPreferred the system's preferred generator, as the plug-in does.
enum { RandomPerCall, RandomKept, RandomRtl, RandomPreferred };
extern int randomSource;

// Each send or receive call counts in counters.
int SendExact(SOCKET s, const void* bytes, int count);
int RecvExact(SOCKET s, void* buffer, int count);
SOCKET ConnectTo(const char* address, int port);
// Greeting, both proofs, verdict. The key is the code as given (upper-case
// letters and digits need no normalising).
SOCKET OpenSession(const char* address, const char* code);
