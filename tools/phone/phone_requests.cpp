/*
 * Reads the one request code of a connection, passes control to its handler, and holds the steps
 * that handlers share. The usual path is to receive the fields, parse the path, open the parent
 * folder, do the work and finish in Answer, which replies and then logs. A connection lost while
 * fields arrive is only logged. On a read-only phone the changing requests go to RefuseChange
 * before any handler sees them. The phoneFault setting switches single steps to deliberately wrong
 * behaviour.
 */
#include "phone_requests.h"

#include "phone_faults.h"
#include "phone_log.h"
#include "phone_paths.h"
#include "phone_wire.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>
#include <vector>

int RecvPathText(int sock, std::string* raw) {
    std::vector<char> buf(PhoneWireStringMax + 1);
    size_t len = 0;
    if (!RecvWireString(sock, buf.data(), &len)) return 0;
    // Under this fault an overlong path ends the whole process at once with exit code 3; otherwise
    // ParsePhonePath refuses it with a message.
    if (phoneFault == FaultLongPathExit && len > PhonePathMax) _exit(3);
    // Assigning with the length keeps embedded NUL bytes, which ParsePhonePath must see in order
    // to refuse them.
    raw->assign(buf.data(), len);
    return 1;
}

void LogLost(const RequestContext* ctx, const char* verb) {
    LogLine("%s %s -> connection lost before the request was complete", ctx->peer, verb);
}

int RecvPutFields(int sock, PutFields* put) {
    // Set first because the chain below stops at the first field that fails, and the later ones
    // would stay uninitialised. The chain's order is the order on the wire.
    put->overwrite = 0;
    put->size = put->ms = 0;
    return RecvPathText(sock, &put->raw) && RecvAll(sock, &put->overwrite, 1) && RecvU64(sock, &put->size) &&
           RecvU64(sock, &put->ms);
}

int RecvMoveFields(int sock, MoveFields* move) {
    move->overwrite = 0;
    return RecvPathText(sock, &move->srcRaw) && RecvPathText(sock, &move->dstRaw) && RecvAll(sock, &move->overwrite, 1);
}

int CheckRequestPath(const RequestContext* ctx, const char* verb, const std::string& raw, PhonePath* path) {
    std::string why;
    int status = ParsePhonePath(raw.data(), raw.size(), path, &why);
    if (status == StatusOk) return 1;
    // path->shown is usable even after a refusal, since ParsePhonePath fills it before its first
    // check.
    Answer(ctx, verb, path->shown, status, why);
    return 0;
}

int RecvRequestPath(const RequestContext* ctx, const char* verb, PhonePath* path) {
    std::string raw;
    if (!RecvPathText(ctx->sock, &raw)) {
        LogLost(ctx, verb);
        return 0;
    }
    return CheckRequestPath(ctx, verb, raw, path);
}

int OpenParentFolder(const RequestContext* ctx, const PhonePath& path, const char* verb, int* status,
                     std::string* message) {
    // O_PATH is enough for a descriptor that serves as the base of *at calls, and needs no read
    // permission on the folder. An empty parent stands for the served folder itself. On success
    // *status is left alone, so callers preset it to StatusOk, and they must close the descriptor.
    int fd = OpenBeneath(ctx->rootFd, path.parent, O_PATH | O_DIRECTORY);
    if (fd < 0) *status = StatusFromErrno(errno, verb, path.shown, message);
    return fd;
}

// What a phone that does not confine its paths would send where this one
// refuses: a listing, or a small file, from above its folder.
static void AnswerAsIfOutside(const RequestContext* ctx, const char* verb, const std::string& shown) {
    OutBuffer* out = new OutBuffer;
    OutInit(out, ctx->sock);
    unsigned char ok = StatusOk, marker = 1, kind = 1, end = 0;
    OutPut(out, &ok, 1);
    // Only "list" and "get" reach this function, so the first letter tells them apart. The listing
    // has a single entry, "etc", with the marker byte before it and a zero byte after it.
    if (verb[0] == 'l') {
        OutPut(out, &marker, 1);
        OutString(out, "etc", 3);
        OutPut(out, &kind, 1);
        OutU64(out, 0);
        OutU64(out, 0);
        OutPut(out, &end, 1);
    } else {
        // Must equal the number of content bytes sent below: "outside" has 7.
        OutU64(out, 7);
        OutU64(out, 0);
        OutPut(out, "outside", 7);
    }
    OutFlush(out);
    delete out;
    LogRequest(ctx->peer, verb, shown, StatusOk, "served from outside (fault)");
}

void Answer(const RequestContext* ctx, const char* verb, const std::string& shown, int status,
            const std::string& text) {
    // Limited to the two verbs whose reply AnswerAsIfOutside can imitate; other refusals go out as
    // usual even under this fault.
    if (phoneFault == FaultEscape && status == StatusRefused && (!strcmp(verb, "list") || !strcmp(verb, "get"))) {
        return AnswerAsIfOutside(ctx, verb, shown);
    }
    // The empty-message fault affects only what the client receives; the log line below keeps the
    // full text.
    SendStatus(ctx->sock, status, phoneFault == FaultEmptyMessages ? "" : text.c_str());
    LogRequest(ctx->peer, verb, shown, status, text);
}

// Reads the fields of a changing request, so that the refusal reaches the
// client instead of a reset, and refuses it. Put is answered before its
// content, which the client then never sends.
static void RefuseChange(const RequestContext* ctx, unsigned char code) {
    // Indexed by request code, so the order must match the codes. ServeRequest calls this only for
    // codes from ReqPut to ReqCopy, which keeps the index in range.
    static const char* const verbs[] = {"", "list", "get", "put", "delete", "mkdir", "move", "copy"};
    const char* verb = verbs[code];
    std::string raw, target;
    int complete = 0;
    if (code == ReqPut) {
        PutFields put;
        complete = RecvPutFields(ctx->sock, &put);
        raw = put.raw;
    } else if (code == ReqMove || code == ReqCopy) {
        MoveFields move;
        complete = RecvMoveFields(ctx->sock, &move);
        raw = move.srcRaw;
        target = move.dstRaw;
    } else {
        complete = RecvPathText(ctx->sock, &raw);
    }
    if (!complete) return LogLost(ctx, verb);
    // The paths are quoted without being parsed, because the refusal is the same whatever they
    // name. At most 200 raw bytes of each are taken, and PrintableText still escapes them.
    std::string shown = PrintableText(raw.data(), raw.size() < 200 ? raw.size() : 200);
    if (code == ReqMove || code == ReqCopy) shown += " to " + PrintableText(target.data(), target.size() < 200 ? target.size() : 200);
    Answer(ctx, verb, shown, StatusRefused,
           "Refused: this phone shares its files read-only; nothing can be stored, deleted, made, moved or copied.");
}

void ServeRequest(const RequestContext* ctx) {
    unsigned char code = 0;
    if (!RecvAll(ctx->sock, &code, 1)) {
        LogLine("%s paired, then closed without a request", ctx->peer);
        return;
    }
    // Relies on the changing requests having consecutive codes from ReqPut to ReqCopy: one added
    // outside that range would reach its handler on a read-only phone. It also stands before the
    // fault checks, so ServeFaultyPut is not reached there either.
    if (ctx->readOnly && code >= ReqPut && code <= ReqCopy) return RefuseChange(ctx, code);
    if (phoneFault == FaultCorruptLargeGet && code == ReqGet) return ServeFaultyGet(ctx);
    if (phoneFault == FaultKeepCutUpload && code == ReqPut) return ServeFaultyPut(ctx);
    switch (code) {
    case ReqList:
        ServeList(ctx);
        break;
    case ReqGet:
        ServeGet(ctx);
        break;
    case ReqPut:
        ServePut(ctx);
        break;
    case ReqDelete:
        ServeDelete(ctx);
        break;
    case ReqMakeDir:
        ServeMakeDir(ctx);
        break;
    case ReqMove:
        ServeMoveOrCopy(ctx, 1);
        break;
    case ReqCopy:
        ServeMoveOrCopy(ctx, 0);
        break;
    default: {
        // Ample room: a one-byte code has at most three digits. The number stands in the log where
        // other requests show their path.
        char shown[16];
        snprintf(shown, sizeof shown, "%u", code);
        if (phoneFault == FaultUnknownCodeOk) {
            SendStatus(ctx->sock, StatusOk, "");
            break;
        }
        Answer(ctx, "request", shown, StatusUnknownRequest, "Unknown request code " + std::string(shown) + ".");
        break;
    }
    }
}
