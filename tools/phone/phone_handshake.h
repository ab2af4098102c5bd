// The phone's side of the pairing handshake: greeting, check of the client's
// proof, verdict and the phone's own proof.
#pragma once
#include <cstddef>

#include "connection/protocol.h"

enum {
    PhoneLabelClient = ClientLabel,  // first byte of the client's proof message
    PhoneLabelPhone = PhoneLabel,    // first byte of the phone's proof message
    VerdictAccepted = 0,
    VerdictRefused = 1,
};

// Turns a typed pairing code into the handshake key: the first 63
// characters, ASCII letters upper-cased, ASCII digits kept, everything else
// dropped. Characters are counted as the client counts them (UTF-16 units,
// so a character beyond the basic plane counts twice). Returns the key
// length; key must hold 64 bytes.
size_t NormalisePairingCode(const char* typed, char key[64]);

enum {
    HandshakePaired = 0,      // the client proved the code and the phone's proof went out
    HandshakeLost = 1,        // the connection ended or timed out first
    HandshakeWrongProof = 2,  // the client's proof was wrong; the refusal went out
};

// Runs the handshake on a fresh connection. Returns one of the values
// above, with *why describing the outcome for the log.
int RunHandshake(int sock, const char* key, size_t keyLen, const char* name, const char** why);
