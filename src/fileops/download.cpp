// Copying a file from a phone to a local path, through a temporary ".part"
// file beside the target that is moved into place only when complete.
#include "fileops/fileops.h"

#include <stdint.h>
#include <wchar.h>

#include "connection/open_phone.h"
#include "connection/protocol.h"
#include "connection/wire.h"
#include "connection/wire_reader.h"
#include "connection/wire_request.h"
#include "fileops/transfer_buffer.h"
#include "listing/find_list.h"
#include "plugin/path_model.h"
#include "plugin/plugin_state.h"
#include "plugin/windows_names.h"

// Drive paths of this length and more go to the file functions in the
// "\\?\" form, which lifts the classic length limit.
enum { LongPathThreshold = 240 };

static const WCHAR LongPathPrefix[] = L"\\\\?\\";
enum { LongPathPrefixLength = 4 };

const WCHAR* PrefixLongPath(const WCHAR* localPath, WCHAR buffer[LocalPathSize]) {
    if (localPath == NULL) return NULL;
    size_t length = wcslen(localPath);
    if (length < LongPathThreshold || localPath[1] != L':') return localPath;
    if (LongPathPrefixLength + length + 1 > LocalPathSize) return NULL;
    wmemcpy(buffer, LongPathPrefix, LongPathPrefixLength);
    wmemcpy(buffer + LongPathPrefixLength, localPath, length + 1);
    return buffer;
}

// Appends text at *used; returns 0 when it does not fit with its terminator.
static int AppendText(WCHAR* buffer, size_t size, size_t* used, const WCHAR* text) {
    size_t length = wcslen(text);
    if (*used + length + 1 > size) return 0;
    wmemcpy(buffer + *used, text, length + 1);
    *used += length;
    return 1;
}

static int AppendNumber(WCHAR* buffer, size_t size, size_t* used, unsigned long value) {
    WCHAR digits[16];
    int count = 0;
    do {
        digits[count++] = (WCHAR)(L'0' + value % 10);
        value /= 10;
    } while (value != 0);
    WCHAR text[16];
    for (int i = 0; i < count; i++) text[i] = digits[count - 1 - i];
    text[count] = 0;
    return AppendText(buffer, size, used, text);
}

// "<path>.<process>_<thread>.part": the thread id keeps two downloads of the
// same target apart. Returns 0 when the name does not fit the buffer.
static int BuildTempName(const WCHAR* pathInUse, WCHAR tempName[LocalPathSize]) {
    size_t used = 0;
    tempName[0] = 0;
    return AppendText(tempName, LocalPathSize, &used, pathInUse) && AppendText(tempName, LocalPathSize, &used, L".") &&
           AppendNumber(tempName, LocalPathSize, &used, GetCurrentProcessId()) &&
           AppendText(tempName, LocalPathSize, &used, L"_") &&
           AppendNumber(tempName, LocalPathSize, &used, GetCurrentThreadId()) &&
           AppendText(tempName, LocalPathSize, &used, L".part");
}

// Receives size bytes from the phone into file, reporting progress. The
// first of them may have come with the reply's header and wait in the
// reader, whose buffer then takes the rest one receive at a time.
static int ReceiveContent(WireReader* reader, HANDLE file, uint64_t size, WCHAR* remoteName, WCHAR* localName) {
    uint64_t received = 0;
    DWORD mark = GetTickCount();
    while (received < size) {
        uint64_t left = size - received;
        int wanted = left < TransferBufferSize ? (int)left : TransferBufferSize;
        const unsigned char* bytes = NULL;
        int got = TakeBuffered(reader, wanted, &bytes);
        if (got == 0) {
            got = recv(reader->socket, (char*)reader->buffer, wanted, 0);
            if (got <= 0) return ResultReadError;
            bytes = reader->buffer;
        }
        DWORD written = 0;
        // A full disk can end a write short without an error.
        if (!WriteFile(file, bytes, (DWORD)got, &written, NULL) || written != (DWORD)got) return ResultWriteError;
        received += (uint64_t)got;
        if ((DWORD)(GetTickCount() - mark) > ProgressIntervalMs) {
            mark = GetTickCount();
            if (ReportProgress(remoteName, localName, (int)(received * 100 / size))) return ResultAborted;
        }
    }
    return ResultOk;
}

int WINAPI FsGetFileW(WCHAR* remoteName, WCHAR* localName, int copyFlags, RemoteInfo* remoteInfo) {
    WCHAR prefixed[LocalPathSize];
    const WCHAR* pathInUse = PrefixLongPath(localName, prefixed);

    if ((copyFlags & CopyMove) && IsMoveGuardSet()) return ResultNotSupported;
    // "...\nul" would reach the null device and "a.txt:x" a stream of a.txt,
    // even through the existence check below.
    if (localName != NULL && IsLocalNameRefused(localName)) return ResultWriteError;

    if (!(copyFlags & (CopyOverwrite | CopyResume))) {
        if (pathInUse != NULL && GetFileAttributesW(pathInUse) != INVALID_FILE_ATTRIBUTES) return ResultExists;
    } else if (copyFlags & CopyResume) {
        return ResultNotSupported;
    }

    // Nothing may act on a cut local path or a cut temporary name.
    WCHAR tempName[LocalPathSize];
    if (pathInUse == NULL || !BuildTempName(pathInUse, tempName)) return ResultWriteError;

    if (ReportProgress(remoteName, localName, 0)) return ResultAborted;

    // The reply (status, size, time and the content) comes through one
    // buffer: a small file arrives in a single receive.
    unsigned char* buffer = TakeTransferBuffer();
    if (buffer == NULL) return ResultWriteError;
    char phonePath[PhonePathSize];
    SOCKET s = OpenPhoneForOperation(remoteName, phonePath);
    if (s == INVALID_SOCKET) {
        ReturnTransferBuffer(buffer);
        return ResultReadError;
    }
    WireReader reader;
    StartReader(&reader, s, buffer, TransferBufferSize);

    WireRequest request;
    StartRequest(&request, ReqGet);
    AddRequestString(&request, phonePath);
    int result = ResultOk;
    uint64_t size = 0;
    uint64_t time = 0;
    unsigned char numbers[16];
    if (!SendRequest(s, &request)) {
        result = ResultReadError;
    } else {
        int status = ReadStatus(&reader);
        if (status != StatusOk) {
            result = status == StatusNotFound ? ResultNotFound : ResultReadError;
        } else if (!ReadBytes(&reader, numbers, sizeof numbers)) {
            result = ResultReadError;
        } else {
            size = DecodeU64(numbers);
            time = DecodeU64(numbers + 8);
        }
    }
    if (result != ResultOk) {
        closesocket(s);
        ReturnTransferBuffer(buffer);
        return result;
    }

    HANDLE file = CreateFileW(tempName, GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) {
        closesocket(s);
        ReturnTransferBuffer(buffer);
        return ResultWriteError;
    }
    result = ReceiveContent(&reader, file, size, remoteName, localName);
    ReturnTransferBuffer(buffer);
    if (result != ResultOk) {
        CloseHandle(file);
        closesocket(s);
        DeleteFileW(tempName);
        return result;
    }

    if (time != 0) {
        FILETIME writeTime = ToFileTime(FileTimeFromUnixMs(time));
        SetFileTime(file, NULL, NULL, &writeTime);
    }
    CloseHandle(file);
    closesocket(s);

    // Without overwrite, a target that someone else created meanwhile stays.
    DWORD moveFlags = (copyFlags & CopyOverwrite) ? MOVEFILE_REPLACE_EXISTING : 0;
    if (!MoveFileExW(tempName, pathInUse, moveFlags)) {
        int exists = !(copyFlags & CopyOverwrite) && GetFileAttributesW(pathInUse) != INVALID_FILE_ATTRIBUTES;
        DeleteFileW(tempName);
        return exists ? ResultExists : ResultWriteError;
    }

    ReportProgress(remoteName, localName, 100);

    if (!(copyFlags & CopyMove)) return ResultOk;
    return SimpleRequest(ReqDelete, remoteName) == StatusOk ? ResultOk : ResultReadError;
}
