/*
 * Turns the command line into a checked PhoneOptions, so that the rest of the program can use its
 * values without testing them again. ParsePhoneOptions sets the defaults, walks the arguments once
 * and then checks what depends on several of them. The handshake key is derived here only for a
 * code given with --code; otherwise the caller loads the kept code and calls SetPairingKey itself
 * before any handshake.
 */
#include "phone_options.h"
#include "connection/protocol.h"

#include "phone_discovery.h"
#include "phone_handshake.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

// The defaults are written out by hand, so this text has to change together with the values
// ParsePhoneOptions starts from. It goes to stdout for --help and to stderr after an error.
const char PhoneUsage[] =
    "usage: vantrel-phone [options] FOLDER\n"
    "Serves FOLDER as a Vantrel phone. Without --code it makes a pairing code on its\n"
    "first start and keeps it in $XDG_CONFIG_HOME/vantrel-phone/pairing-code\n"
    "(~/.config/vantrel-phone/ when XDG_CONFIG_HOME is not set).\n"
    "  --name NAME       the name the PC shows (default: this computer's host name)\n"
    "  --code CODE       use this pairing code instead of the kept one\n"
    "  --new-code        make a new pairing code and keep it\n"
    "  --read-only       refuse every request that stores, deletes, makes, moves or copies\n"
    "  --root FOLDER     the folder to serve (the same as FOLDER)\n"
    "  --bind ADDR       IPv4 address to serve on (default 0.0.0.0, every address)\n"
    "  --port N          TCP and UDP port (default 8738, the only one the plug-in uses)\n"
    "  --timeout SECONDS drop a client that stays silent this long (default 60)\n"
    "  --once            serve one connection, then exit\n";

int ParseNumber(const char* text, long low, long high, long* out) {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    // Rejects empty text and trailing characters such as "80x". A number too big for long comes
    // back from strtol as LONG_MAX, which the callers' much lower limits turn down. On failure
    // *out keeps its old value.
    if (!*text || *end || value < low || value > high) return 0;
    *out = value;
    return 1;
}

// "WINDOW,BASE,MAX" in milliseconds: shorter slow-down timings for tests.
static int ParseSlowdown(const char* text, SlowdownTimings* out) {
    long values[3];
    std::string rest = text;
    for (int i = 0; i < 3; i++) {
        size_t comma = rest.find(',');
        std::string part = rest.substr(0, comma);
        if (!ParseNumber(part.c_str(), 1, 86400000, &values[i])) return 0;
        // A comma must follow the first two numbers and must not follow the third. "1000,200,5000"
        // passes; "1,2" stops at the second number for want of a comma, and "1,2,3,4" at the third
        // for having one. out is written only after all three parts pass.
        if ((comma == std::string::npos) != (i == 2)) return 0;
        if (comma != std::string::npos) rest = rest.substr(comma + 1);
    }
    out->windowMs = values[0];
    out->baseMs = values[1];
    out->maxMs = values[2];
    return 1;
}

// The host name, cut to what the discovery reply can carry.
static std::string HostName() {
    char host[256];
    if (gethostname(host, sizeof host) != 0) return "vantrel-phone";
    // gethostname need not terminate a name it had to cut.
    host[sizeof host - 1] = 0;
    std::string name = host;
    if (name.size() > DiscoveryNameMax) name.resize(DiscoveryNameMax);
    return name.empty() ? "vantrel-phone" : name;
}

int ParsePhoneOptions(int argc, char** argv, PhoneOptions* out, std::string* why) {
    out->bind = "0.0.0.0";
    out->port = PhonePort;
    out->timeoutSeconds = 60;
    out->once = 0;
    out->readOnly = 0;
    out->codeGiven = 0;
    out->newCode = 0;
    out->keyLen = 0;
    out->key[0] = 0;
    out->slowdown = DefaultSlowdown;
    int haveName = 0, haveRoot = 0;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        long number = 0;
        if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            // An empty *why with a 0 result means help was asked for: main then prints the usage
            // and exits with 0 instead of 2.
            why->clear();
            return 0;
        }
        if (!strcmp(arg, "--once")) {
            out->once = 1;
            continue;
        }
        if (!strcmp(arg, "--read-only")) {
            out->readOnly = 1;
            continue;
        }
        if (!strcmp(arg, "--new-code")) {
            out->newCode = 1;
            continue;
        }
        if (arg[0] != '-') {
            // haveRoot is shared with --root, so "A B" and "--root A B" are both refused.
            if (haveRoot) {
                *why = std::string("only one folder can be served: ") + arg;
                return 0;
            }
            out->root = arg;
            haveRoot = 1;
            continue;
        }
        // Everything from here on takes a value, so an option without one has to be handled above
        // this check. The value is taken as it stands, even with a leading dash, which is how
        // --root can name a folder that starts with one.
        if (i + 1 >= argc) {
            *why = std::string("missing value after ") + arg;
            return 0;
        }
        const char* value = argv[++i];
        if (!strcmp(arg, "--name")) {
            out->name = value;
            haveName = 1;
        } else if (!strcmp(arg, "--code")) {
            out->code = value;
            out->codeGiven = 1;
        } else if (!strcmp(arg, "--root")) {
            if (haveRoot) {
                *why = std::string("only one folder can be served: ") + value;
                return 0;
            }
            out->root = value;
            haveRoot = 1;
        } else if (!strcmp(arg, "--bind")) {
            struct in_addr addr;
            // OpenListener converts the address again without looking at the result, so a bad one
            // has to be stopped here.
            if (inet_pton(AF_INET, value, &addr) != 1) {
                *why = std::string("--bind needs a dotted IPv4 address: ") + value;
                return 0;
            }
            out->bind = value;
        } else if (!strcmp(arg, "--port")) {
            if (!ParseNumber(value, 1, 65535, &number)) {
                *why = std::string("--port needs a number from 1 to 65535: ") + value;
                return 0;
            }
            out->port = (int)number;
        } else if (!strcmp(arg, "--timeout")) {
            if (!ParseNumber(value, 1, 86400, &number)) {
                *why = std::string("--timeout needs a number of seconds from 1 to 86400: ") + value;
                return 0;
            }
            out->timeoutSeconds = (int)number;
        } else if (!strcmp(arg, "--slowdown-ms")) {
            // Not in the usage text: the tests' short timings.
            if (!ParseSlowdown(value, &out->slowdown)) {
                *why = std::string("--slowdown-ms needs WINDOW,BASE,MAX in milliseconds: ") + value;
                return 0;
            }
        } else {
            *why = std::string("unknown option ") + arg;
            return 0;
        }
    }
    if (!haveRoot) {
        *why = "which folder should be served?";
        return 0;
    }
    // With --code the state file is neither read nor written, so a new code would have nowhere to
    // go.
    if (out->codeGiven && out->newCode) {
        *why = "--code and --new-code exclude each other";
        return 0;
    }
    // The flag, not an empty name, decides: --name "" is refused below rather than replaced by the
    // host name.
    if (!haveName) out->name = HostName();
    if (out->name.empty() || out->name.size() > DiscoveryNameMax) {
        *why = "the name must have 1 to " + std::to_string((int)DiscoveryNameMax) +
               " bytes, so that the discovery reply fits in 127 bytes";
        return 0;
    }
    // Without --code this succeeds with keyLen still 0. With it, an unusable code fails here and
    // is reported like any other bad option.
    return !out->codeGiven || SetPairingKey(out, why);
}

// "ab-12" and "AB 12" both give the key "AB12" with keyLen 4, while "--" gives length 0. That is
// refused because anyone could compute a proof made with an empty key.
int SetPairingKey(PhoneOptions* options, std::string* why) {
    options->keyLen = NormalisePairingCode(options->code.c_str(), options->key);
    if (options->keyLen == 0) {
        *why = "the pairing code must contain ASCII letters or digits";
        return 0;
    }
    return 1;
}
