// A test host that loads vantrel.dll the way the file manager does:
// LoadLibraryW, every export looked up by its undecorated name, WINAPI
// callbacks that record every call, scripted answers and scripted cancels.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <string>
#include <vector>

#include "plugin/host_interface.h"

enum HostCallKind { HostCallProgress, HostCallLog, HostCallRequest };

struct HostCall {
    HostCallKind kind;
    int pluginNr;
    int value;            // percent (progress), message type (log), request type (request)
    std::wstring first;   // source name (progress), text (log), title (request)
    std::wstring second;  // target name (progress), text (request)
    std::wstring answerOnEntry;  // request: what the answer buffer held when called
    int maxLen;           // request
    DWORD threadId;
};

struct TestHost {
    HMODULE module;
    std::wstring folder;   // where the DLL copy lives
    std::wstring dllPath;
    std::wstring iniPath;  // folder\vantrel.ini
    int missingExports;    // exports not found by name
    decltype(&FsInitW) FsInitW;
    decltype(&FsInit) FsInit;
    decltype(&FsGetDefRootName) FsGetDefRootName;
    decltype(&FsGetBackgroundFlags) FsGetBackgroundFlags;
    decltype(&FsStatusInfoW) FsStatusInfoW;
    decltype(&FsFindFirst) FsFindFirst;
    decltype(&FsFindNext) FsFindNext;
    decltype(&FsFindFirstW) FsFindFirstW;
    decltype(&FsFindNextW) FsFindNextW;
    decltype(&FsFindClose) FsFindClose;
    decltype(&FsGetFileW) FsGetFileW;
    decltype(&FsPutFileW) FsPutFileW;
    decltype(&FsDeleteFileW) FsDeleteFileW;
    decltype(&FsRemoveDirW) FsRemoveDirW;
    decltype(&FsMkDirW) FsMkDirW;
    decltype(&FsRenMovFileW) FsRenMovFileW;
    decltype(&FsExecuteFileW) FsExecuteFileW;
};

// The names every build must export, in the host's spelling.
extern const char* const HostExportNames[];
extern const int HostExportCount;

// Copies the DLL under test into folder (created if needed) as fileName and
// loads it from there, so that its vantrel.ini is folder\vantrel.ini and each
// load has its own state. Returns 1 when the library loaded and every export
// was found; missingExports counts the ones that were not.
int HostLoad(TestHost* host, const wchar_t* folder, const wchar_t* fileName = L"vantrel.dll");
// Loads in a fresh scratch folder of the current test.
int HostLoadFresh(TestHost* host);
void HostUnload(TestHost* host);

// Which callbacks FsInitW receives.
enum { HostWithProgress = 1, HostWithLog = 2, HostWithRequest = 4, HostWithAll = 7 };
// Calls FsInitW with the recording callbacks selected by which.
void HostInit(TestHost* host, int pluginNr = 7, int which = HostWithAll);

// Recording: every callback call, in order. Thread-safe.
void HostResetCalls(void);
std::vector<HostCall> HostCalls(void);
std::vector<HostCall> HostCallsOf(HostCallKind kind);
// Log lines and request texts, as plain lists.
std::vector<std::wstring> HostLogLines(void);

// Scripted answers for text requests (type 0): consumed in order; once the
// queue is empty every text request is cancelled.
void HostQueueAnswer(const wchar_t* answer);
void HostClearAnswers(void);

// Scripted cancels for progress: the n-th progress call (1-based) answers
// "cancel", or the first call with a percentage of at least percent. 0 = never.
void HostCancelProgressAtCall(int n);
void HostCancelProgressAtPercent(int percent);  // -1 = never
// Called (if set) on every progress call, before the answer is decided.
void HostSetProgressHook(void (*hook)(int percent, void* context), void* context);

// Helpers for tests.
std::wstring HostReadIni(const TestHost* host, const wchar_t* section, const wchar_t* key);
void HostWriteIni(const TestHost* host, const wchar_t* section, const wchar_t* key, const wchar_t* value);
std::wstring Widen(const char* utf8);
std::string Narrow(const wchar_t* text);
