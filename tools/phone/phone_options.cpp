#include "phone_options.h"
#include "connection/protocol.h"

#include "phone_discovery.h"
#include "phone_handshake.h"

#include <arpa/inet.h>
#include <cstdlib>
#include <cstring>

const char PhoneUsage[] =
    "usage: vantrel-phone --name NAME --code CODE --root DIR [--bind ADDR] [--port N]\n"
    "                     [--timeout SECONDS] [--once]\n"
    "Serves the folder DIR as a Vantrel phone named NAME, paired with CODE.\n"
    "  --bind ADDR       IPv4 address to serve on (default 0.0.0.0, every address)\n"
    "  --port N          TCP and UDP port (default 8738)\n"
    "  --timeout SECONDS drop a client that stays silent this long (default 60)\n"
    "  --once            serve one connection, then exit\n";

static int ParseNumber(const char* text, int low, int high, int* out) {
    char* end = nullptr;
    long value = strtol(text, &end, 10);
    if (!*text || *end || value < low || value > high) return 0;
    *out = (int)value;
    return 1;
}

int ParsePhoneOptions(int argc, char** argv, PhoneOptions* out, std::string* why) {
    out->bind = "0.0.0.0";
    out->port = PhonePort;
    out->timeoutSeconds = 60;
    out->once = 0;
    out->keyLen = 0;
    int haveName = 0, haveCode = 0, haveRoot = 0;
    for (int i = 1; i < argc; i++) {
        const char* arg = argv[i];
        if (!strcmp(arg, "--help") || !strcmp(arg, "-h")) {
            why->clear();
            return 0;
        }
        if (!strcmp(arg, "--once")) {
            out->once = 1;
            continue;
        }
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
            haveCode = 1;
        } else if (!strcmp(arg, "--root")) {
            out->root = value;
            haveRoot = 1;
        } else if (!strcmp(arg, "--bind")) {
            struct in_addr addr;
            if (inet_pton(AF_INET, value, &addr) != 1) {
                *why = std::string("--bind needs a dotted IPv4 address: ") + value;
                return 0;
            }
            out->bind = value;
        } else if (!strcmp(arg, "--port")) {
            if (!ParseNumber(value, 1, 65535, &out->port)) {
                *why = std::string("--port needs a number from 1 to 65535: ") + value;
                return 0;
            }
        } else if (!strcmp(arg, "--timeout")) {
            if (!ParseNumber(value, 1, 86400, &out->timeoutSeconds)) {
                *why = std::string("--timeout needs a number of seconds from 1 to 86400: ") + value;
                return 0;
            }
        } else {
            *why = std::string("unknown option ") + arg;
            return 0;
        }
    }
    if (!haveName || !haveCode || !haveRoot) {
        *why = "--name, --code and --root are required";
        return 0;
    }
    if (out->name.empty() || out->name.size() > DiscoveryNameMax) {
        *why = "the name must have 1 to " + std::to_string((int)DiscoveryNameMax) +
               " bytes, so that the discovery reply fits in 127 bytes";
        return 0;
    }
    out->keyLen = NormalisePairingCode(out->code.c_str(), out->key);
    if (out->keyLen == 0) {
        *why = "the pairing code must contain ASCII letters or digits";
        return 0;
    }
    return 1;
}
