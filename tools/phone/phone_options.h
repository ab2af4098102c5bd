// Command line of vantrel-phone.
#pragma once
#include <cstddef>
#include <string>

#include "phone_slowdown.h"

struct PhoneOptions {
    std::string name;       // host name unless --name is given
    std::string code;       // as typed, or as kept in the state file
    int codeGiven;          // --code was given; nothing is read or kept then
    int newCode;            // --new-code: make and keep a new code
    char key[64];           // the normalised code, the handshake key
    size_t keyLen;
    std::string root;
    std::string bind;       // dotted IPv4; "0.0.0.0" for any
    int port;
    int timeoutSeconds;     // a client silent this long is dropped
    int once;               // serve one connection, then exit
    int readOnly;           // refuse every changing request
    SlowdownTimings slowdown;
};

// Returns 1 when the options are usable; otherwise 0 with *why set
// (empty when help was asked for). Without --code, options->code stays
// empty and the caller fetches the kept one, then calls SetPairingKey.
int ParsePhoneOptions(int argc, char** argv, PhoneOptions* out, std::string* why);

// Derives the handshake key from options->code. Returns 0 with *why set
// when the code holds no letter or digit.
int SetPairingKey(PhoneOptions* options, std::string* why);

// A decimal number from low to high and nothing else; 0 otherwise.
int ParseNumber(const char* text, long low, long high, long* out);

extern const char PhoneUsage[];
