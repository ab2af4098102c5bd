// Copying a local file to a phone: announce it, wait for consent, stream the
// content, wait for the phone's confirmation.
#include "fileops/fileops.h"

#include <stdint.h>

#include "connection/open_phone.h"
#include "connection/protocol.h"
#include "connection/wire.h"
#include "connection/wire_request.h"
#include "fileops/transfer_buffer.h"
#include "listing/find_list.h"
#include "plugin/path_model.h"
#include "plugin/plugin_state.h"
#include "plugin/windows_names.h"

// Uploads go only into a folder below a phone's top level.
enum { MinUploadDepth = 3 };

// Sends size bytes of file, reporting progress.
static int SendContent(SOCKET s, HANDLE file, uint64_t size, unsigned char* buffer, WCHAR* localName,
                       WCHAR* remoteName) {
    uint64_t sent = 0;
    DWORD mark = GetTickCount();
    while (sent < size) {
        uint64_t left = size - sent;
        DWORD wanted = left < TransferBufferSize ? (DWORD)left : (DWORD)TransferBufferSize;
        DWORD got = 0;
        // A file that shrank since it was announced ends before the size.
        if (!ReadFile(file, buffer, wanted, &got, NULL) || got == 0) return ResultReadError;
        if (!SendAll(s, buffer, (int)got)) return ResultWriteError;
        sent += got;
        if ((DWORD)(GetTickCount() - mark) > ProgressIntervalMs) {
            mark = GetTickCount();
            if (ReportProgress(localName, remoteName, (int)(sent * 100 / size))) return ResultAborted;
        }
    }
    return ResultOk;
}

int WINAPI FsPutFileW(WCHAR* localName, WCHAR* remoteName, int copyFlags) {
    WCHAR prefixed[LocalPathSize];
    const WCHAR* pathInUse = PrefixLongPath(localName, prefixed);

    if (copyFlags & CopyResume) return ResultNotSupported;
    if (remoteName == NULL || remoteName[0] == 0 || PathDepth(remoteName) < MinUploadDepth) return ResultWriteError;

    // A device ("...\con") or a stream ("a.txt:x") is not a file to send, and
    // a move would delete it afterwards.
    if (localName != NULL && IsLocalNameRefused(localName)) return ResultNotFound;

    if (ReportProgress(localName, remoteName, 0)) return ResultAborted;

    // A local path too long for the prefixed form is never read cut.
    if (pathInUse == NULL) return ResultNotFound;
    HANDLE file = CreateFileW(pathInUse, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    if (file == INVALID_HANDLE_VALUE) return ResultNotFound;

    LARGE_INTEGER fileSize;
    FILETIME writeTime;
    if (!GetFileSizeEx(file, &fileSize) || !GetFileTime(file, NULL, NULL, &writeTime)) {
        CloseHandle(file);
        return ResultReadError;
    }
    uint64_t size = (uint64_t)fileSize.QuadPart;

    char phonePath[PhonePathSize];
    SOCKET s = OpenPhoneForOperation(remoteName, phonePath);
    if (s == INVALID_SOCKET) {
        CloseHandle(file);
        return ResultWriteError;
    }

    // The announcement goes out in one send; the content follows from the
    // transfer buffer as it is read, never copied behind a header.
    WireRequest request;
    StartRequest(&request, ReqPut);
    AddRequestString(&request, phonePath);
    AddRequestByte(&request, (copyFlags & CopyOverwrite) ? 1 : 0);
    AddRequestU64(&request, size);
    AddRequestU64(&request, UnixMsFromFileTime(FromFileTime(writeTime)));
    int result = ResultOk;
    if (!SendRequest(s, &request)) {
        result = ResultWriteError;
    } else {
        int status = RecvStatus(s);
        if (status == StatusExists) {
            result = ResultExists;
        } else if (status != StatusOk) {
            result = ResultWriteError;
        } else {
            unsigned char* buffer = TakeTransferBuffer();
            result = buffer == NULL ? ResultReadError : SendContent(s, file, size, buffer, localName, remoteName);
            ReturnTransferBuffer(buffer);
            // The final status counts only once the phone has stored the file.
            if (result == ResultOk && RecvStatus(s) != StatusOk) result = ResultWriteError;
        }
    }
    closesocket(s);
    CloseHandle(file);
    if (result != ResultOk) return result;

    ReportProgress(localName, remoteName, 100);
    // The copy on the phone is complete; a local file that cannot go stays.
    if (copyFlags & CopyMove) DeleteFileW(pathInUse);
    return ResultOk;
}
