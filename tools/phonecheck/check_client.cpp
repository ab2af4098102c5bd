/*
 * Speaks the client's side of the protocol over real sockets and hands back what the phone
 * answered, right or wrong, for a check to judge. A call climbs a fixed ladder: connect, read the
 * greeting, exchange proofs, send the request bytes, read the status and then any data.
 * PairConnection covers the first three steps and StartRequest adds the fourth; the Call functions
 * do the rest and close their connection on the way out. Failures on the way become a status of
 * -1, a problem text or a cleared complete flag.
 */
#include "check_client.h"

#include "connection/protocol.h"
#include "phone_crypto.h"
#include "phone_wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

// A listing longer than this is taken for a phone that never ends it.
enum { ListEntriesMax = 1000000 };

static void SetTimeouts(int fd, int ms) {
    // The kernel wants seconds and microseconds: 2500 ms becomes 2 s and 500000 us. The limit
    // holds for one send or recv call, so a long transfer that keeps moving may take longer in
    // total.
    struct timeval tv = {ms / 1000, (ms % 1000) * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

int OpenConnection(const CheckTarget& target, std::string* why) {
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)target.port);
    if (inet_pton(AF_INET, target.address.c_str(), &sa.sin_addr) != 1) {
        *why = "not an IPv4 address";
        return -1;
    }
    // Non-blocking at first, because a blocking connect would wait as long as the system likes;
    // this way poll can hold it to timeoutMs.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        *why = std::string("socket: ") + strerror(errno);
        return -1;
    }
    int err = 0;
    if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
        err = errno;
        if (err == EINPROGRESS) {
            struct pollfd p = {fd, POLLOUT, 0};
            // Writable only means that the attempt is over. SO_ERROR tells how it ended and
            // replaces EINPROGRESS in err, with 0 when the connection stands.
            socklen_t len = sizeof err;
            if (poll(&p, 1, target.timeoutMs) != 1) err = ETIMEDOUT;
            else if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        }
    }
    if (err != 0) {
        *why = std::string("cannot connect: ") + strerror(err);
        close(fd);
        return -1;
    }
    // Back to blocking before any data moves: SendAll and RecvAll take EAGAIN for a lost
    // connection, so on a non-blocking socket they would fail whenever data is not there yet.
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    SetTimeouts(fd, target.timeoutMs);
    return fd;
}

static int RecvText(int fd, std::string* text) {
    // The extra byte is for the zero that RecvWireString puts after the longest string, 65536
    // bytes in all.
    std::vector<char> buf(PhoneWireStringMax + 1);
    size_t len = 0;
    if (!RecvWireString(fd, buf.data(), &len)) return 0;
    text->assign(buf.data(), len);
    return 1;
}

int ReadGreeting(int fd, Greeting* greeting, std::string* why) {
    char magic[4];
    if (!RecvAll(fd, magic, 4)) {
        *why = "no greeting arrived";
        return 0;
    }
    if (memcmp(magic, GreetingMagic, 4) != 0) {
        *why = "the greeting does not start with \"VTR1\"";
        return 0;
    }
    if (!RecvAll(fd, greeting->nonce, 16) || !RecvText(fd, &greeting->name)) {
        *why = "the greeting ended early";
        return 0;
    }
    return 1;
}

int OpenGreeted(const CheckTarget& target, Greeting* greeting, std::string* why) {
    int fd = OpenConnection(target, why);
    if (fd < 0) return -1;
    if (!ReadGreeting(fd, greeting, why)) {
        close(fd);
        return -1;
    }
    return fd;
}

void MakeProof(const char* key, size_t keyLen, unsigned char label, const unsigned char* first,
               const unsigned char* second, unsigned char proof[32]) {
    // Layout: the label at 0, the first nonce at 1 to 16, the second at 17 to 32, 33 bytes
    // together. The order of the nonces matters, as swapping them gives another proof.
    unsigned char message[ProofMessageSize];
    message[0] = label;
    memcpy(message + 1, first, 16);
    memcpy(message + 17, second, 16);
    HmacSha256(key, keyLen, message, sizeof message, proof);
}

// Proves knowledge of the key in both directions. The answer is 16 bytes of our own nonce followed
// by the 32-byte client proof; the reply is a verdict byte and, after a 0, the 32-byte phone
// proof. The two proofs differ in label and nonce order, so the phone cannot simply send ours
// back. On success the caller owns the open descriptor; on failure it is closed here.
int PairConnection(const CheckTarget& target, std::string* why) {
    Greeting greeting;
    int fd = OpenGreeted(target, &greeting, why);
    if (fd < 0) return -1;
    unsigned char answer[48], reply[33], expected[32];
    if (getrandom(answer, 16, 0) != 16) {
        *why = "no random numbers";
        close(fd);
        return -1;
    }
    MakeProof(target.key, target.keyLen, ClientLabel, greeting.nonce, answer, answer + 16);
    MakeProof(target.key, target.keyLen, PhoneLabel, answer, greeting.nonce, expected);
    // The verdict is read alone, so that a refusal is reported as such instead of waiting for a
    // proof that need not follow.
    if (!SendAll(fd, answer, sizeof answer) || !RecvAll(fd, reply, 1)) {
        *why = "no verdict arrived";
    } else if (reply[0] != 0) {
        *why = "the phone refused the right pairing code (verdict " + std::to_string(reply[0]) + ")";
    } else if (!RecvAll(fd, reply + 1, 32)) {
        *why = "no phone proof arrived";
    } else if (memcmp(reply + 1, expected, 32) != 0) {
        *why = "the phone's proof is wrong";
    } else {
        return fd;
    }
    close(fd);
    return -1;
}

int ReadReply(int fd, Reply* reply) {
    unsigned char status;
    reply->message.clear();
    if (!RecvAll(fd, &status, 1)) {
        reply->status = -1;
        reply->message = "the connection ended before the status";
        return 0;
    }
    reply->status = status;
    // A lost message still returns 1, since the status did arrive and can be judged; the text then
    // says what is missing.
    if (status != StatusOk && !RecvText(fd, &reply->message)) {
        reply->message = "(the message did not arrive)";
    }
    return 1;
}

int WaitClosed(int fd, int ms, size_t* extra) {
    *extra = 0;
    for (;;) {
        struct pollfd p = {fd, POLLIN, 0};
        if (poll(&p, 1, ms) != 1) return 0;
        char sink[4096];
        ssize_t n = recv(fd, sink, sizeof sink, 0);
        if (n == 0) return 1;
        // A reset counts as a close: TCP sends one when the peer closes with our bytes still
        // unread.
        if (n < 0) return errno == ECONNRESET;
        *extra += (size_t)n;
    }
}

int MoreBytesArrive(int fd, int ms) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, ms) != 1) return 0;
    char byte;
    // poll also reports a closed connection as readable, so only a recv above 0 means that a byte
    // came. That byte is consumed.
    return recv(fd, &byte, 1, MSG_DONTWAIT) > 0;
}

// The length goes first, high byte before low: 300 bytes get the prefix 01 2C. The text must not
// exceed 65535 bytes, or the prefix no longer matches it.
std::string WireString(const std::string& text) {
    std::string out;
    out += (char)(text.size() >> 8);
    out += (char)(text.size() & 0xFF);
    return out + text;
}

static std::string Byte(int value) {
    return std::string(1, (char)value);
}

std::string PutRequestBytes(const std::string& path, uint64_t size, int overwrite, uint64_t time) {
    unsigned char numbers[16];
    for (int i = 0; i < 8; i++) {
        numbers[i] = (unsigned char)(size >> (56 - 8 * i));
        numbers[8 + i] = (unsigned char)(time >> (56 - 8 * i));
    }
    // Order on the wire: code, path, overwrite byte, size, time. Size and time are eight bytes
    // each, highest byte first.
    return Byte(ReqPut) + WireString(path) + Byte(overwrite) + std::string((char*)numbers, 16);
}

// Pairs and sends the request bytes; -1 with reply set when that fails.
static int StartRequest(const CheckTarget& target, const std::string& bytes, Reply* reply) {
    std::string why;
    int fd = PairConnection(target, &why);
    if (fd < 0) {
        reply->status = -1;
        reply->message = "pairing failed: " + why;
        return -1;
    }
    if (!SendAll(fd, bytes.data(), bytes.size())) {
        reply->status = -1;
        reply->message = "the request could not be sent";
        close(fd);
        return -1;
    }
    return fd;
}

Reply CallSimple(const CheckTarget& target, int code, const std::string& path) {
    Reply reply;
    int fd = StartRequest(target, Byte(code) + WireString(path), &reply);
    if (fd < 0) return reply;
    ReadReply(fd, &reply);
    close(fd);
    return reply;
}

Reply CallMoveOrCopy(const CheckTarget& target, int code, const std::string& src, const std::string& dst,
                     int overwrite) {
    Reply reply;
    int fd = StartRequest(target, Byte(code) + WireString(src) + WireString(dst) + Byte(overwrite), &reply);
    if (fd < 0) return reply;
    ReadReply(fd, &reply);
    close(fd);
    return reply;
}

// After status 0 the stream is a run of entries, each led by marker 1, closed by marker 0. Entries
// read before a fault stay in the result, with complete at 0 and problem saying what went wrong.
// Bytes after the end marker set problem too but leave complete at 1, so a caller has to look at
// both.
Listing CallList(const CheckTarget& target, const std::string& path) {
    Listing listing;
    listing.complete = 0;
    int fd = StartRequest(target, Byte(ReqList) + WireString(path), &listing.reply);
    if (fd < 0) return listing;
    if (!ReadReply(fd, &listing.reply) || listing.reply.status != StatusOk) {
        close(fd);
        return listing;
    }
    for (;;) {
        unsigned char marker, kind;
        if (!RecvAll(fd, &marker, 1)) {
            listing.problem = "the listing ended without its end marker";
            break;
        }
        if (marker == 0) {
            listing.complete = 1;
            if (MoreBytesArrive(fd, 200)) listing.problem = "bytes follow the end marker";
            break;
        }
        if (marker != 1) {
            listing.problem = "marker byte " + std::to_string(marker) + " in the listing";
            break;
        }
        ListEntry e;
        if (!RecvText(fd, &e.name) || !RecvAll(fd, &kind, 1) || !RecvU64(fd, &e.size) || !RecvU64(fd, &e.time)) {
            listing.problem = "the listing ended inside an entry";
            break;
        }
        e.kind = kind;
        if (listing.entries.size() >= ListEntriesMax) {
            listing.problem = "the listing goes on beyond " + std::to_string((int)ListEntriesMax) + " entries";
            break;
        }
        listing.entries.push_back(e);
    }
    close(fd);
    return listing;
}

Download CallGet(const CheckTarget& target, const std::string& path) {
    Download d;
    d.complete = 0;
    d.size = d.time = 0;
    int fd = StartRequest(target, Byte(ReqGet) + WireString(path), &d.reply);
    if (fd < 0) return d;
    // Content is read only up to 64 MiB, as it is held in memory; a larger announced size leaves
    // complete at 0 and content empty. Bytes that follow the announced ones within 100 ms also
    // make the download incomplete.
    if (ReadReply(fd, &d.reply) && d.reply.status == StatusOk && RecvU64(fd, &d.size) && RecvU64(fd, &d.time) &&
        d.size <= (64u << 20)) {
        d.content.resize((size_t)d.size);
        d.complete = RecvAll(fd, &d.content[0], (size_t)d.size) && !MoreBytesArrive(fd, 100);
    }
    close(fd);
    return d;
}

Reply CallPut(const CheckTarget& target, const std::string& path, const std::string& data, int overwrite,
              uint64_t time, Reply* final) {
    Reply first;
    // Set beforehand, because the final status is read only when the first one is 0 and the data
    // went out. After a refusal no content is sent and these values stand.
    final->status = -1;
    final->message = "no final status";
    int fd = StartRequest(target, PutRequestBytes(path, data.size(), overwrite, time), &first);
    if (fd < 0) return first;
    if (ReadReply(fd, &first) && first.status == StatusOk && SendAll(fd, data.data(), data.size())) {
        ReadReply(fd, final);
    }
    close(fd);
    return first;
}

std::string RandomTag() {
    unsigned char bytes[8] = {0};
    if (getrandom(bytes, sizeof bytes, 0) != (ssize_t)sizeof bytes) {
        // Without random bytes the tag comes from the process id, which keeps checkers running at
        // the same time apart but repeats within one process.
        unsigned long mix = (unsigned long)getpid() * 2654435761u;
        memcpy(bytes, &mix, sizeof mix < sizeof bytes ? sizeof mix : sizeof bytes);
    }
    char text[17];
    // Each round writes two digits and a zero that the next round overwrites; the last zero lands
    // at text[16].
    for (int i = 0; i < 8; i++) snprintf(text + 2 * i, 3, "%02x", bytes[i]);
    return text;
}
