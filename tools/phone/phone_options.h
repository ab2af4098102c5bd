// Command line of vantrel-phone.
#pragma once
#include <cstddef>
#include <string>

struct PhoneOptions {
    std::string name;
    std::string code;       // as typed
    char key[64];           // the normalised code, the handshake key
    size_t keyLen;
    std::string root;
    std::string bind;       // dotted IPv4; "0.0.0.0" for any
    int port;
    int timeoutSeconds;     // a client silent this long is dropped
    int once;               // serve one connection, then exit
};

// Returns 1 when the options are usable; otherwise 0 with *why set
// (empty when help was asked for).
int ParsePhoneOptions(int argc, char** argv, PhoneOptions* out, std::string* why);

extern const char PhoneUsage[];
