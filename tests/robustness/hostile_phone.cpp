#include "hostile_phone.h"

#include "plugin/host_interface.h"

// Sends the case's reply in pieces of random size up to the case's chunk,
// from a random stream of its own so that the case's draws stay as they are.
static void SendHostileReply(SOCKET s, void* context) {
    const HostileCase* c = (const HostileCase*)context;
    Rng rng = {c->seed ^ 0xA5A5A5A5ULL};
    size_t pos = 0;
    // Small pieces, but no more than about a thousand sends per reply: each
    // call costs some 50 us under Wine on both sides.
    size_t chunk = (size_t)c->chunk;
    if (chunk > 0 && chunk < c->reply.size() / 1000) chunk = c->reply.size() / 1000;
    while (pos < c->reply.size()) {
        size_t n = c->reply.size() - pos;
        if (chunk > 0) {
            size_t most = 1 + RngBelow(&rng, (uint32_t)chunk);
            if (most < n) n = most;
        }
        if (!TestPhoneSendAll(s, c->reply.data() + pos, (int)n)) return;
        pos += n;
        if (c->slowMs > 0) Sleep(c->slowMs);
    }
}

static void SendDeleteReply(SOCKET s, void* context) {
    const HostileCase* c = (const HostileCase*)context;
    TestPhoneSendAll(s, c->deleteReply.data(), (int)c->deleteReply.size());
}

TestPhone* StartHostilePhone(const HostileWorker& w, const HostileCase& c) {
    TestPhoneScript script;
    script.address = w.address;
    script.connections = (c.op == HostileGet && (c.copyFlags & CopyMove)) ? 2 : 1;
    script.drainTimeoutMs = 10000;
    script.recvTimeoutMs = 10000;
    TestPhoneBehaviour hostile;
    hostile.magic = c.magic;
    hostile.name = c.name;
    hostile.pairingCode = c.phoneCodeRight ? w.code : w.code + "X";
    hostile.verdict = c.verdict;
    hostile.corruptProofLastByte = c.corruptProof;
    hostile.proofAfterRefusal = c.proofAfterRefusal;
    hostile.sendLimit = HostileBytesSent(c);
    hostile.handler = SendHostileReply;
    hostile.handlerContext = (void*)&c;
    script.behaviours.push_back(hostile);
    TestPhoneBehaviour second;
    second.name = "second";
    second.pairingCode = w.code;
    second.handler = SendDeleteReply;
    second.handlerContext = (void*)&c;
    script.behaviours.push_back(second);
    return TestPhoneStart(script);
}
