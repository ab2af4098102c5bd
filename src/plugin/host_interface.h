// Declarations of the host file manager's file-system plug-in interface:
// result codes, copy flags, callback types and the exported entry points.
#pragma once

#include <winsock2.h>
#include <windows.h>

// Results of FsGetFileW, FsPutFileW and FsRenMovFileW.
enum {
    ResultOk = 0,
    ResultExists = 1,
    ResultNotFound = 2,
    ResultReadError = 3,
    ResultWriteError = 4,
    ResultAborted = 5,
    ResultNotSupported = 6,
};

// Results of FsExecuteFileW.
enum {
    ExecDone = 0,
    ExecNotHandled = -1,
    ExecOpenPath = -2,
};

// Bits of the copy flags of FsGetFileW and FsPutFileW.
enum {
    CopyOverwrite = 1,
    CopyResume = 2,
    CopyMove = 4,
};

// Message type of every log line the plug-in writes.
enum { LogTypeError = 6 };

// Request types of the request callback.
enum {
    RequestTypeText = 0,
    RequestTypeMessage = 8,
};

// Operation codes of FsStatusInfoW that raise a guard.
enum {
    OperationDelete = 8,
};

// Callbacks the host hands to FsInitW. Each returns nonzero for "cancel"
// (progress) or "confirmed" (request).
typedef int(WINAPI* ProgressCallbackW)(int pluginNr, WCHAR* sourceName, WCHAR* targetName, int percentDone);
typedef void(WINAPI* LogCallbackW)(int pluginNr, int messageType, WCHAR* logString);
typedef BOOL(WINAPI* RequestCallbackW)(int pluginNr, int requestType, WCHAR* customTitle, WCHAR* customText,
                                       WCHAR* returnedText, int maxLen);

// ANSI forms, accepted by FsInit and ignored.
typedef int(WINAPI* ProgressCallbackA)(int pluginNr, char* sourceName, char* targetName, int percentDone);
typedef void(WINAPI* LogCallbackA)(int pluginNr, int messageType, char* logString);
typedef BOOL(WINAPI* RequestCallbackA)(int pluginNr, int requestType, char* customTitle, char* customText,
                                       char* returnedText, int maxLen);

// The host's record about a remote file; the plug-in never reads it.
struct RemoteInfo {
    DWORD sizeLow;
    DWORD sizeHigh;
    FILETIME lastWriteTime;
    int attributes;
};

#define VANTREL_EXPORT extern "C" __declspec(dllexport)

VANTREL_EXPORT int WINAPI FsInitW(int pluginNr, ProgressCallbackW progress, LogCallbackW log, RequestCallbackW request);
VANTREL_EXPORT int WINAPI FsInit(int pluginNr, ProgressCallbackA progress, LogCallbackA log, RequestCallbackA request);
VANTREL_EXPORT void WINAPI FsGetDefRootName(char* defRootName, int maxLen);
VANTREL_EXPORT int WINAPI FsGetBackgroundFlags(void);
VANTREL_EXPORT void WINAPI FsStatusInfoW(WCHAR* remoteDir, int startOrEnd, int operation);
VANTREL_EXPORT HANDLE WINAPI FsFindFirst(char* path, WIN32_FIND_DATAA* findData);
VANTREL_EXPORT BOOL WINAPI FsFindNext(HANDLE handle, WIN32_FIND_DATAA* findData);

VANTREL_EXPORT HANDLE WINAPI FsFindFirstW(WCHAR* path, WIN32_FIND_DATAW* findData);
VANTREL_EXPORT BOOL WINAPI FsFindNextW(HANDLE handle, WIN32_FIND_DATAW* findData);
VANTREL_EXPORT int WINAPI FsFindClose(HANDLE handle);

VANTREL_EXPORT int WINAPI FsGetFileW(WCHAR* remoteName, WCHAR* localName, int copyFlags, RemoteInfo* remoteInfo);
VANTREL_EXPORT int WINAPI FsPutFileW(WCHAR* localName, WCHAR* remoteName, int copyFlags);
VANTREL_EXPORT BOOL WINAPI FsDeleteFileW(WCHAR* remoteName);
VANTREL_EXPORT BOOL WINAPI FsRemoveDirW(WCHAR* remoteName);
VANTREL_EXPORT BOOL WINAPI FsMkDirW(WCHAR* path);
VANTREL_EXPORT int WINAPI FsRenMovFileW(WCHAR* oldName, WCHAR* newName, BOOL move, BOOL overwrite, RemoteInfo* remoteInfo);
VANTREL_EXPORT int WINAPI FsExecuteFileW(HWND mainWindow, WCHAR* remoteName, WCHAR* verb);
