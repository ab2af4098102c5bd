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

// Runs the handshake on a fresh connection. Returns 1 when the client proved
// the code and the phone's proof went out; 0 otherwise (wrong code, lost
// connection or time-out), with *why describing the outcome.
int RunHandshake(int sock, const char* key, size_t keyLen, const char* name, const char** why);
