// The deliberate faults of vantrel-phone-faulty: the names, and the get and
// put that go wrong in ways a careless phone app might.
#include "phone_faults.h"

#include "phone_log.h"
#include "phone_paths.h"
#include "phone_requests.h"
#include "phone_tree_ops.h"
#include "phone_wire.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

// One fault for the whole process; the discovery responder reads it too.
int phoneFault = FaultNone;

// The position of a name is the fault's value, as FaultFromName returns the index. The order must
// therefore match the fault constants.
static const char* const faultNames[] = {
    "none", "silent-discovery", "bad-magic", "same-nonce", "accept-wrong-proof", "bad-phone-proof",
    "empty-messages", "keep-cut-upload", "escape", "unknown-code-ok", "one-at-a-time", "corrupt-large-get",
    "long-path-exit",
};

// The same names as one text, without "none"; a new fault has to be added to both.
const char FaultNames[] =
    "silent-discovery bad-magic same-nonce accept-wrong-proof bad-phone-proof empty-messages keep-cut-upload "
    "escape unknown-code-ok one-at-a-time corrupt-large-get long-path-exit";

// The search starts at 1, so "silent-discovery" gives 1, while "none" gives -1 like any unknown
// name.
int FaultFromName(const std::string& name) {
    for (int i = 1; i < (int)(sizeof faultNames / sizeof faultNames[0]); i++) {
        if (name == faultNames[i]) return i;
    }
    return -1;
}

enum { FaultChunk = 1 << 16, CorruptOffset = 1 << 20 };

// A download whose byte at 1 MiB is changed: small files come through right.
void ServeFaultyGet(const RequestContext* ctx) {
    PhonePath path;
    if (!RecvRequestPath(ctx, "get", &path)) return;
    int fd = OpenBeneath(ctx->rootFd, path.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat st;
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        std::string why;
        int status = StatusFromErrno(fd < 0 ? errno : EISDIR, "read", path.shown, &why);
        if (fd >= 0) close(fd);
        return Answer(ctx, "get", path.shown, status, why);
    }
    unsigned char ok = StatusOk;
    // The header matches that of a proper get: status, size, time. The first failed send skips the
    // rest and the content loop.
    int sent = SendAll(ctx->sock, &ok, 1) && SendU64(ctx->sock, (uint64_t)st.st_size) &&
               SendU64(ctx->sock, MsFromTimespec(st.st_mtim));
    std::vector<char> buf(FaultChunk);
    for (off_t at = 0; sent && at < st.st_size;) {
        ssize_t n = pread(fd, buf.data(), buf.size(), at);
        if (n <= 0) break;
        // Reads may be short, so the test looks for the piece that covers the offset instead of
        // assuming a boundary. With full 64 KiB reads it is the first byte of the 17th piece. A
        // file of exactly 1 MiB ends one byte earlier and stays intact.
        if (at <= CorruptOffset && CorruptOffset < at + n) buf[CorruptOffset - at] ^= 0x20;
        sent = SendAll(ctx->sock, buf.data(), (size_t)n);
        at += n;
    }
    close(fd);
    LogRequest(ctx->peer, "get", path.shown, StatusOk, "corrupted (fault)");
}

// An upload written straight into its target: when it stops early, the cut
// file stays.
void ServeFaultyPut(const RequestContext* ctx) {
    PutFields put;
    if (!RecvPutFields(ctx->sock, &put)) return LogLost(ctx, "put");
    PhonePath path;
    if (!CheckRequestPath(ctx, "put", put.raw, &path)) return;
    if (path.name.empty()) return Answer(ctx, "put", path.shown, StatusRefused, "Refused.");
    std::string why;
    int status = StatusOk;
    int parentFd = OpenParentFolder(ctx, path, "write", &status, &why);
    if (parentFd < 0) return Answer(ctx, "put", path.shown, status, why);
    // With overwrite, an existing file is emptied at once, before any content arrives; without it,
    // O_EXCL makes the open fail if the name is taken.
    int flags = O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC | (put.overwrite ? O_TRUNC : O_EXCL);
    int fd = openat(parentFd, path.name.c_str(), flags, 0644);
    close(parentFd);
    if (fd < 0) {
        status = StatusFromErrno(errno, "write", path.shown, &why);
        return Answer(ctx, "put", path.shown, status, why);
    }
    int ok = SendStatus(ctx->sock, StatusOk, "");
    std::vector<char> buf(FaultChunk);
    uint64_t got = 0;
    while (ok && got < put.size) {
        size_t want = put.size - got < buf.size() ? (size_t)(put.size - got) : buf.size();
        ssize_t n = recv(ctx->sock, buf.data(), want, 0);
        // Only pieces written in full are added to got; a lost connection or a failed write ends
        // the loop.
        if (n <= 0 || write(fd, buf.data(), (size_t)n) != n) ok = 0;
        else got += (uint64_t)n;
    }
    // A cut upload gets neither its time nor a final status, and nothing removes the partial file.
    if (ok && put.ms != 0) SetModificationTime(fd, TimespecFromMs(put.ms));
    close(fd);
    if (ok) SendStatus(ctx->sock, StatusOk, "");
    LogRequest(ctx->peer, "put", path.shown, StatusOk, std::to_string(got) + " bytes kept (fault)");
}
