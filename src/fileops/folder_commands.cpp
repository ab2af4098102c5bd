// Delete, make folder, rename, move and copy on a phone: one request with a
// status reply each, on a connection of its own.
#include "fileops/fileops.h"

#include "connection/open_phone.h"
#include "connection/protocol.h"
#include "connection/wire.h"
#include "connection/wire_request.h"
#include "plugin/path_model.h"
#include "plugin/plugin_state.h"

// Changes are made only below an entry of a phone's top level.
enum { MinChangeDepth = 3 };

static int IsChangeablePath(const WCHAR* hostPath) {
    return hostPath != NULL && hostPath[0] != 0 && PathDepth(hostPath) >= MinChangeDepth;
}

int SimpleRequest(int requestCode, const WCHAR* hostPath) {
    char phonePath[PhonePathSize];
    SOCKET s = OpenPhoneForOperation(hostPath, phonePath);
    if (s == INVALID_SOCKET) return StatusLost;
    WireRequest request;
    StartRequest(&request, (unsigned char)requestCode);
    AddRequestString(&request, phonePath);
    int status = SendRequest(s, &request) ? RecvStatus(s) : StatusLost;
    closesocket(s);
    return status;
}

static BOOL DeleteEntry(const WCHAR* hostPath) {
    // While the host deletes from the root or a phone's top level, nothing
    // below may go: the host would otherwise empty whole phones.
    if (IsDeleteGuardSet()) return FALSE;
    if (!IsChangeablePath(hostPath)) return FALSE;
    return SimpleRequest(ReqDelete, hostPath) == StatusOk;
}

BOOL WINAPI FsDeleteFileW(WCHAR* remoteName) { return DeleteEntry(remoteName); }

// The phone decides how to delete a folder; the request is the same.
BOOL WINAPI FsRemoveDirW(WCHAR* remoteName) { return DeleteEntry(remoteName); }

BOOL WINAPI FsMkDirW(WCHAR* path) {
    if (!IsChangeablePath(path)) return FALSE;
    return SimpleRequest(ReqMakeDir, path) == StatusOk;
}

static int SamePhone(const WCHAR* a, const WCHAR* b) {
    return CompareStringOrdinal(a, -1, b, -1, TRUE) == CSTR_EQUAL;
}

static int ResultFromStatus(int status) {
    switch (status) {
    case StatusOk: return ResultOk;
    case StatusExists: return ResultExists;
    case StatusNotFound: return ResultNotFound;
    default: return ResultWriteError;
    }
}

int WINAPI FsRenMovFileW(WCHAR* oldName, WCHAR* newName, BOOL move, BOOL overwrite, RemoteInfo* remoteInfo) {
    if (!IsChangeablePath(oldName)) return ResultNotSupported;
    if (!IsChangeablePath(newName)) return ResultNotSupported;
    if (move && IsMoveGuardSet()) return ResultNotSupported;

    WCHAR oldPhone[PhoneNameSize];
    WCHAR newPhone[PhoneNameSize];
    char oldPhonePath[PhonePathSize];
    char newPhonePath[PhonePathSize];
    if (!SplitPhonePathOrLog(oldName, oldPhone, oldPhonePath)) return ResultNotSupported;
    if (!SplitPhonePathOrLog(newName, newPhone, newPhonePath)) return ResultNotSupported;
    if (!SamePhone(oldPhone, newPhone)) return ResultNotSupported;

    // Fills oldPhonePath again, from the same split.
    SOCKET s = OpenPhoneForOperation(oldName, oldPhonePath);
    if (s == INVALID_SOCKET) return ResultReadError;

    if (ReportProgress(oldName, newName, 0)) {
        closesocket(s);
        return ResultAborted;
    }

    WireRequest request;
    StartRequest(&request, move ? ReqMove : ReqCopy);
    AddRequestString(&request, oldPhonePath);
    AddRequestString(&request, newPhonePath);
    AddRequestByte(&request, overwrite ? 1 : 0);
    int status = SendRequest(s, &request) ? RecvStatus(s) : StatusLost;
    closesocket(s);

    ReportProgress(oldName, newName, 100);
    return ResultFromStatus(status);
}
