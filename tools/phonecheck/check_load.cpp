// Several connections at once, a flood of them, and a large transfer with
// its rate.
#include "check_checks.h"

#include "connection/protocol.h"
#include "phone_wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

enum {
    ParallelConnections = 8,
    FloodConnections = 100,
    StreamChunk = 1 << 20,
};

// Eight connections greeted side by side: a phone that serves one
// connection at a time never greets the second while the first is open.
void CheckParallel(CheckPlan* plan) {
    CheckResult result;
    CheckTarget quick = plan->target;
    // At most five seconds per step: 20000 becomes 5000, while 3000 stays. A phone that serves one
    // connection at a time is then noticed soon, and the loop stops at the first failure.
    quick.timeoutMs = plan->target.timeoutMs < 5000 ? plan->target.timeoutMs : 5000;
    std::vector<int> fds;
    for (int i = 0; i < ParallelConnections && result.problems.empty(); i++) {
        std::string why;
        int fd = PairConnection(quick, &why);
        if (fd < 0) Problem(&result, "connection %d of %d while the others stay open: %s", i + 1, ParallelConnections, why.c_str());
        else fds.push_back(fd);
    }
    // Requests in reverse order of pairing, answers read in order.
    std::string request = std::string(1, (char)ReqList) + WireString("/");
    // The last connection paired is asked first, so a phone that insists on serving in order of
    // pairing would hold up the answers. Counting down with i-- > 0 also copes with an empty list,
    // where an unsigned i >= 0 test would not end.
    for (size_t i = fds.size(); i-- > 0;) SendAll(fds[i], request.data(), request.size());
    for (size_t i = 0; i < fds.size(); i++) {
        Reply reply;
        // The status alone is checked; the entries behind it stay unread and go with the close
        // below.
        if (!ReadReply(fds[i], &reply) || reply.status != StatusOk) {
            Problem(&result, "connection %zu got no listing", i + 1);
        }
    }
    for (int fd : fds) close(fd);
    if (result.problems.empty()) result.detail = std::to_string(ParallelConnections) + " paired side by side, each served";
    ReportCheck("parallel", result);
}

// A hundred connections at once: each must be greeted or closed, none left
// hanging, and the phone serves again once they are gone.
void CheckFlood(CheckPlan* plan) {
    CheckResult result;
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)plan->target.port);
    inet_pton(AF_INET, plan->target.address.c_str(), &sa.sin_addr);
    std::vector<int> fds;
    for (int i = 0; i < FloodConnections; i++) {
        // Non-blocking, so each connect returns at once and the attempts overlap instead of
        // queueing behind one another.
        int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        // When the checker itself runs out of descriptors the flood is just smaller; the messages
        // below count the sockets that were really made.
        if (fd < 0) break;
        if (connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0 && errno != EINPROGRESS) {
            close(fd);
            continue;
        }
        fds.push_back(fd);
    }
    int greeted = 0, closed = 0, hanging = 0;
    auto start = std::chrono::steady_clock::now();
    for (int fd : fds) {
        int spent = (int)std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
        // One deadline for the whole group, measured from start. With a limit of 10000 ms and 4000
        // already spent, the next socket gets 6000; a fresh limit for each could add up to a
        // hundred times as much.
        int left = plan->target.timeoutMs - spent;
        struct pollfd p = {fd, POLLIN, 0};
        char byte;
        if (left > 0 && poll(&p, 1, left) == 1) {
            ssize_t n = recv(fd, &byte, 1, 0);
            if (n > 0) greeted++;
            else closed++;
        } else {
            hanging++;
        }
    }
    // Closed before StillServes runs, since the question is whether the phone recovers once the
    // flood has gone.
    for (int fd : fds) close(fd);
    if (hanging > 0) Problem(&result, "%d of %zu connections got neither a greeting nor a close", hanging, fds.size());
    std::string why;
    if (!StillServes(*plan, &why)) Problem(&result, "after the flood: %s", why.c_str());
    result.detail = std::to_string(greeted) + " greeted, " + std::to_string(closed) + " closed at once, then still serving";
    ReportCheck("flood", result);
}

// The content of the large file, made as it is sent and checked as it comes
// back, so that no copy of it is kept.
static void FillChunk(std::vector<char>* chunk, uint64_t offset) {
    // Seeds an xorshift generator from the offset, so sender and receiver make the same chunk
    // independently. Offsets here are multiples of 1 MiB, which makes the product even and the
    // seed odd; it must not be 0, as xorshift would then yield nothing but zeros. Offset 0 gives
    // seed 1.
    uint64_t x = offset * 0x9E3779B97F4A7C15ull + 1;
    // Writes eight bytes a round, so the chunk size must be a multiple of 8, as StreamChunk is.
    for (size_t i = 0; i < chunk->size(); i += 8) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        memcpy(chunk->data() + i, &x, 8);
    }
}

static double SecondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Uploads size bytes made chunk by chunk. Whole chunks are sent, so size must be a multiple of
// StreamChunk, which a count of MiB gives. The clock starts after pairing and stops after the
// final status, so the rate includes the phone's work of finishing the file.
static int StreamPut(const CheckPlan& plan, const std::string& path, uint64_t size, double* seconds, std::string* why) {
    int fd = PairConnection(plan.target, why);
    if (fd < 0) return 0;
    // The last eight bytes stay 0: the request carries no modification time.
    unsigned char numbers[16] = {0};
    for (int i = 0; i < 8; i++) numbers[i] = (unsigned char)(size >> (56 - 8 * i));
    std::string request = std::string(1, (char)ReqPut) + WireString(path) + std::string(1, '\1') +
                          std::string((char*)numbers, 16);
    auto start = std::chrono::steady_clock::now();
    Reply reply;
    // The phone must accept the request before any content goes out; the second ReadReply below is
    // for the finished file.
    int ok = SendAll(fd, request.data(), request.size()) && ReadReply(fd, &reply) && reply.status == StatusOk;
    std::vector<char> chunk(StreamChunk);
    for (uint64_t sent = 0; ok && sent < size; sent += chunk.size()) {
        FillChunk(&chunk, sent);
        ok = SendAll(fd, chunk.data(), chunk.size());
    }
    ok = ok && ReadReply(fd, &reply) && reply.status == StatusOk;
    *seconds = SecondsSince(start);
    // When a chunk cannot be sent, the message is still the empty one of the first reply, and the
    // short text is used.
    if (!ok) *why = reply.message.empty() ? "the upload failed" : "the upload failed: " + reply.message;
    close(fd);
    return ok;
}

static int StreamGet(const CheckPlan& plan, const std::string& path, uint64_t size, double* seconds, std::string* why) {
    int fd = PairConnection(plan.target, why);
    if (fd < 0) return 0;
    std::string request = std::string(1, (char)ReqGet) + WireString(path);
    auto start = std::chrono::steady_clock::now();
    Reply reply;
    uint64_t announced = 0, time = 0;
    int ok = SendAll(fd, request.data(), request.size()) && ReadReply(fd, &reply) && reply.status == StatusOk &&
             RecvU64(fd, &announced) && RecvU64(fd, &time);
    // Compared before reading, because the loop below expects exactly size bytes and a shorter
    // file would only show up as a timeout.
    if (ok && announced != size) {
        *why = "the download announces " + std::to_string(announced) + " bytes";
        ok = 0;
    } else if (!ok) {
        *why = "the download failed";
    }
    std::vector<char> expected(StreamChunk), got(StreamChunk);
    for (uint64_t received = 0; ok && received < size; received += got.size()) {
        // The pattern depends on the offset, so a chunk that is lost, repeated or out of place
        // fails the comparison as well as a damaged one.
        FillChunk(&expected, received);
        if (!RecvAll(fd, got.data(), got.size())) {
            *why = "the download ended after " + std::to_string(received) + " bytes";
            ok = 0;
        } else if (memcmp(expected.data(), got.data(), got.size()) != 0) {
            *why = "the content differs within the MiB at " + std::to_string(received);
            ok = 0;
        }
    }
    *seconds = SecondsSince(start);
    close(fd);
    return ok;
}

void CheckLargeTransfer(CheckPlan* plan) {
    CheckResult result;
    if (SkipWithoutScratch(*plan, &result)) return ReportCheck("large-transfer", result);
    std::string path = plan->work + "/large.bin";
    uint64_t size = (uint64_t)plan->largeMiB << 20;
    double putSeconds = 0, getSeconds = 0;
    std::string why;
    if (!StreamPut(*plan, path, size, &putSeconds, &why)) {
        Problem(&result, "%s", why.c_str());
    } else if (!StreamGet(*plan, path, size, &getSeconds, &why)) {
        Problem(&result, "%s", why.c_str());
    } else {
        char text[160];
        // The size is in MiB but the rate in millions of bytes: 256 MiB is 268435456 bytes, so 2
        // seconds give 134.2 MB/s.
        snprintf(text, sizeof text, "%d MiB up at %.1f MB/s, down at %.1f MB/s, content intact", plan->largeMiB,
                 size / putSeconds / 1e6, size / getSeconds / 1e6);
        result.detail = text;
    }
    // Sent after a failure too, since a download that went wrong leaves the uploaded file behind.
    // The reply is ignored and does not affect the result.
    CallSimple(plan->target, ReqDelete, path);
    ReportCheck("large-transfer", result);
}
