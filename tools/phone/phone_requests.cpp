#include "phone_requests.h"

#include "phone_log.h"
#include "phone_paths.h"
#include "phone_wire.h"

#include <cerrno>
#include <cstdio>
#include <fcntl.h>
#include <vector>

int RecvPathText(int sock, std::string* raw) {
    std::vector<char> buf(PhoneWireStringMax + 1);
    size_t len = 0;
    if (!RecvWireString(sock, buf.data(), &len)) return 0;
    raw->assign(buf.data(), len);
    return 1;
}

void LogLost(const RequestContext* ctx, const char* verb) {
    LogLine("%s %s -> connection lost before the request was complete", ctx->peer, verb);
}

int OpenParentFolder(const RequestContext* ctx, const PhonePath& path, const char* verb, int* status,
                     std::string* message) {
    int fd = OpenBeneath(ctx->rootFd, path.parent, O_PATH | O_DIRECTORY);
    if (fd < 0) *status = StatusFromErrno(errno, verb, path.shown, message);
    return fd;
}

void Answer(const RequestContext* ctx, const char* verb, const std::string& shown, int status,
            const std::string& text) {
    SendStatus(ctx->sock, status, text.c_str());
    LogRequest(ctx->peer, verb, shown, status, text);
}

void ServeRequest(const RequestContext* ctx) {
    unsigned char code = 0;
    if (!RecvAll(ctx->sock, &code, 1)) {
        LogLine("%s paired, then closed without a request", ctx->peer);
        return;
    }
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
        char shown[16];
        snprintf(shown, sizeof shown, "%u", code);
        Answer(ctx, "request", shown, StatusUnknownRequest, "Unknown request code.");
        break;
    }
    }
}
