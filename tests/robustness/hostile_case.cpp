/*
 * Works out from a hostile case which verdict its phone gives and how many bytes it sends, and
 * names operations for printing. The lengths build on each other: the greeting, then the whole
 * stream, then the stream as limited by the cut.
 */
#include "hostile_case.h"

#include "test_helpers.h"

const char* HostileOpName(int op) {
    static const char* names[] = {"list", "get", "put", "delete", "rmdir", "mkdir", "move", "copy", "add-phone"};
    return op >= 0 && op < HostileOpCount ? names[op] : "?";
}

// ---- What the phone of a case sends ----

long long HostileGreetingLength(const HostileCase& c) { return HostileGreetingFixed + (long long)c.name.size(); }

int HostileVerdict(const HostileCase& c) {
    if (c.verdict >= 0) return c.verdict;
    return c.phoneCodeRight ? 0 : 1;
}

long long HostileStreamTotal(const HostileCase& c) {
    long long greeting = HostileGreetingLength(c);
    if (c.op == HostileAddPhone || !c.clientHasCode) return greeting;
    if (HostileVerdict(c) != 0) return greeting + 1 + (c.proofAfterRefusal ? 32 : 0);
    // One verdict byte and 32 proof bytes precede the reply: a 4-byte name gives 26 + 33 = 59
    // bytes before it.
    return greeting + 1 + 32 + (long long)c.reply.size();
}

long long HostileBytesSent(const HostileCase& c) {
    long long total = HostileStreamTotal(c);
    return c.cut >= 0 && c.cut < total ? c.cut : total;
}

// ---- Wire pieces ----

void AppendByte(std::string* out, int value) { out->push_back((char)(value & 0xFF)); }

void AppendStatus(std::string* out, int status, const std::string& message) {
    AppendByte(out, status);
    if (status != 0) out->append(WireString(message));
}
