// Discovery and the pairing handshake.
#include "check_checks.h"

#include "connection/protocol.h"
#include "phone_wire.h"

#include <arpa/inet.h>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

// Sends payload to the phone's own address (never to a broadcast address:
// the socket has no SO_BROADCAST) and waits up to ms for one datagram.
// Returns its length, or -1 when none came.
static int AskDiscovery(const CheckPlan& plan, int fd, const char* payload, size_t len, int ms, char* reply,
                        size_t capacity, struct sockaddr_in* from) {
    struct sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((uint16_t)plan.target.port);
    inet_pton(AF_INET, plan.target.address.c_str(), &to.sin_addr);
    if (sendto(fd, payload, len, 0, (struct sockaddr*)&to, sizeof to) != (ssize_t)len) return -1;
    struct pollfd p = {fd, POLLIN, 0};
    // A timeout gives 0 and an error gives -1; both count as no answer. An empty datagram does
    // count as one, since the caller tests for a length below 0.
    if (poll(&p, 1, ms) != 1) return -1;
    socklen_t fromLen = sizeof *from;
    return (int)recvfrom(fd, reply, capacity, 0, (struct sockaddr*)from, &fromLen);
}

// Asks for the phone's name over UDP and leaves it in the plan, where CheckGreeting compares it
// with the name sent over TCP. A missing reply fails this check only; the later ones still run.
void CheckDiscovery(CheckPlan* plan) {
    CheckResult result;
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        Problem(&result, "no UDP socket");
        return ReportCheck("discovery", result);
    }
    // Larger than the 127 bytes a reply may have, so that a reply that is too long is received
    // with a length that shows it, instead of being cut to a valid one.
    char reply[512];
    struct sockaddr_in from;
    // A foreign datagram first: it must get no answer.
    if (AskDiscovery(*plan, fd, "VTR2?", 5, 300, reply, sizeof reply, &from) >= 0) {
        Problem(&result, "answered the foreign datagram \"VTR2?\"");
    }
    int n = -1;
    // UDP may lose the query or the reply, so it is asked up to three times, 700 ms each, which
    // makes the roughly 2 s named in the message below.
    for (int attempt = 0; attempt < 3 && n < 0; attempt++) {
        n = AskDiscovery(*plan, fd, DiscoveryQuery, sizeof DiscoveryQuery, 700, reply, sizeof reply, &from);
    }
    close(fd);
    char source[INET_ADDRSTRLEN];
    if (n < 0) {
        Problem(&result, "no reply to \"VTR1?\" within 2 s");
    } else {
        inet_ntop(AF_INET, &from.sin_addr, source, sizeof source);
        // The socket is not connected, so a datagram from any sender could arrive here. Only the
        // source address and port show that the phone asked is the one that answered.
        if (plan->target.address != source || ntohs(from.sin_port) != plan->target.port) {
            Problem(&result, "the reply came from %s:%u, not from the address and port asked", source,
                    ntohs(from.sin_port));
        }
        // The fixed start takes 5 bytes, which leaves 1 to 122 bytes for the name.
        if (n < 6 || n > 127) Problem(&result, "the reply has %d bytes; 6 to 127 are allowed", n);
        if (n >= 5 && memcmp(reply, DiscoveryReplyStart, 5) != 0) Problem(&result, "the reply does not start with \"VTR1!\"");
        if (n >= 6) {
            plan->discovered.assign(reply + 5, (size_t)n - 5);
            plan->haveDiscovered = 1;
            result.detail = "name \"" + plan->discovered + "\"";
        }
    }
    ReportCheck("discovery", result);
}

// Sends nothing before reading: a phone that waits for the client to speak first fails here when
// the greeting does not come.
void CheckGreeting(CheckPlan* plan) {
    CheckResult result;
    std::string why;
    int fd = OpenConnection(plan->target, &why);
    Greeting greeting;
    if (fd < 0) {
        Problem(&result, "%s", why.c_str());
    } else if (!ReadGreeting(fd, &greeting, &why)) {
        Problem(&result, "%s (the phone must greet at once, before the client sends anything)", why.c_str());
    } else {
        result.detail = "name \"" + greeting.name + "\"";
        if (greeting.name.empty()) Problem(&result, "the name is empty");
        // Without a usable discovery reply there is no name to compare, and that failure has
        // already been reported by the discovery check.
        if (plan->haveDiscovered && greeting.name != plan->discovered) {
            Problem(&result, "the name \"%s\" differs from the discovery reply's \"%s\"", greeting.name.c_str(),
                    plan->discovered.c_str());
        }
    }
    // The socket is also open when the greeting could not be read, so the close depends on fd and
    // not on the outcome.
    if (fd >= 0) close(fd);
    ReportCheck("greeting", result);
}

// Opens four connections one after another and compares each nonce with all earlier ones, six
// pairs in all. The client's proof is made over the phone's nonce, so a repeated nonce would let
// an earlier answer fit again.
void CheckFreshNonces(CheckPlan* plan) {
    enum { Greetings = 4 };
    CheckResult result;
    unsigned char seen[Greetings][16];
    int got = 0;
    for (int i = 0; i < Greetings; i++) {
        std::string why;
        Greeting greeting;
        int fd = OpenGreeted(plan->target, &greeting, &why);
        if (fd < 0) {
            Problem(&result, "greeting %d: %s", i + 1, why.c_str());
            // Stops at the first failure, so that a phone that does not answer costs one timeout
            // and not four.
            break;
        }
        close(fd);  // like a client that only wants the name
        static const unsigned char zero[16] = {0};
        if (memcmp(greeting.nonce, zero, 16) == 0) Problem(&result, "greeting %d has an all-zero nonce", i + 1);
        for (int j = 0; j < got; j++) {
            if (memcmp(seen[j], greeting.nonce, 16) == 0) Problem(&result, "greetings %d and %d share a nonce", j + 1, i + 1);
        }
        memcpy(seen[got++], greeting.nonce, 16);
    }
    if (result.problems.empty()) result.detail = std::to_string(got) + " greetings, all nonces different";
    ReportCheck("fresh-nonces", result);
}

// One wrong proof only: a phone that slows down guessing after a few of them
// must not slow down the checks that follow.
void CheckWrongProof(CheckPlan* plan) {
    CheckResult result;
    std::string why;
    Greeting greeting;
    int fd = OpenGreeted(plan->target, &greeting, &why);
    if (fd < 0) {
        Problem(&result, "%s", why.c_str());
    } else {
        unsigned char answer[48];
        // The fixed bytes are good enough when no random ones can be had, because this proof is
        // meant to be refused whatever the client nonce is.
        if (getrandom(answer, 16, 0) != 16) memset(answer, 0x33, 16);
        // One more character makes the key differ from the right one for any pairing code.
        std::string wrongKey = std::string(plan->target.key, plan->target.keyLen) + "X";
        // The answer is 16 bytes of client nonce followed by the 32 byte proof, so the proof is
        // written at offset 16 and fills the 48 bytes.
        MakeProof(wrongKey.data(), wrongKey.size(), ClientLabel, greeting.nonce, answer, answer + 16);
        // A request rides right behind the proof: none of it may be served.
        std::string request = std::string(1, (char)ReqList) + WireString("/");
        unsigned char verdict = 0;
        size_t extra = 0;
        if (!SendAll(fd, answer, sizeof answer) || !SendAll(fd, request.data(), request.size()) ||
            !RecvAll(fd, &verdict, 1)) {
            Problem(&result, "no verdict arrived");
        } else if (verdict == 0) {
            Problem(&result, "a proof made with another code was accepted (verdict 0)");
        } else if (!WaitClosed(fd, plan->target.timeoutMs, &extra)) {
            // A non-zero verdict is not enough: the phone must also hang up within the timeout.
            Problem(&result, "the connection stayed open after the refusal");
        } else if (extra > 0) {
            // Bytes after the verdict would mean that the phone went on answering, for instance by
            // serving the listing sent along with the proof.
            Problem(&result, "%zu bytes came after the refusal", extra);
        } else {
            result.detail = "verdict " + std::to_string(verdict) + ", then closed";
        }
    }
    if (fd >= 0) close(fd);
    ReportCheck("wrong-proof", result);
}

// Makes the same listing request as the wrong-proof check, but on a properly paired connection, to
// show that the connection is usable after the handshake and not merely accepted.
void CheckRightProof(CheckPlan* plan) {
    CheckResult result;
    std::string why;
    int fd = PairConnection(plan->target, &why);
    if (fd < 0) {
        Problem(&result, "%s", why.c_str());
    } else {
        std::string request = std::string(1, (char)ReqList) + WireString("/");
        Reply reply;
        // The order matters: the reply is read only after the whole request went out, and its
        // status is looked at only when a reply was read.
        if (!SendAll(fd, request.data(), request.size()) || !ReadReply(fd, &reply) || reply.status != StatusOk) {
            Problem(&result, "paired, but a listing of / got no status 0");
        } else {
            result.detail = "verdict 0 and the phone's proof is right";
        }
        close(fd);
    }
    ReportCheck("right-proof", result);
}
