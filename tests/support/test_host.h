// The test host: loads vantrel.dll the way the file manager does
// (LoadLibraryW, every export looked up by its undecorated name) and hands it
// WINAPI callbacks that record every call, answer text requests from a
// scripted queue and cancel progress where a test says.
//
// Calls are recorded into the process's record, or into a copy's own record
// when the copy was loaded with HostLoadOwn (several copies on several
// threads then do not mix their calls). Every function that takes a host
// works on that host's record; the ones without a host work on the
// process's record.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <string>
#include <vector>

#include "plugin/host_interface.h"
#include "test_helpers.h"

enum HostCallKind { HostCallProgress, HostCallLog, HostCallRequest };

struct HostCall {
    HostCallKind kind;
    int pluginNr;
    int value;            // percent (progress), message type (log), request type (request)
    std::wstring first;   // source name (progress), text (log), title (request)
    std::wstring second;  // target name (progress), text (request)
    std::wstring answerOnEntry;  // request: what the answer buffer held when called, "(null)" for none
    int maxLen;           // request
    DWORD threadId;
    int answer;           // progress: 1 when the host answered "cancel"
    int probed;           // progress: what the host's probe saw during the call; -1 without one
};

// The same calls, one record type per kind, for tests that read one kind.
struct HostProgress {
    int percent;
    int answer;
    DWORD threadId;
    std::wstring source;
    std::wstring target;
    int probed;
};

struct HostRequest {
    int type;  // 0: text asked, 8: message shown
    std::wstring title;
    std::wstring text;
    int maxLen;
    int answerWasEmpty;
    DWORD threadId;
};

// Looks at the operation from inside a progress call (for instance whether
// its files are open at that moment); what it returns is recorded.
typedef int (*HostProbe)(void* context);

struct HostRecord;

struct TestHost {
    HMODULE module;
    std::wstring folder;   // where the DLL copy lives
    std::wstring dllPath;
    std::wstring iniPath;  // folder\vantrel.ini
    int missingExports;    // exports not found by name
    int pluginNr;          // the number FsInitW was given
    HostRecord* record;    // the copy's own record (HostLoadOwn); NULL: the process's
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

// ---- Loading ----

// Copies the DLL under test into folder (created if needed) as fileName and
// loads it from there, so that its vantrel.ini is folder\vantrel.ini and each
// load has its own state. Returns 1 when the library loaded and every export
// was found; missingExports counts the ones that were not.
int HostLoad(TestHost* host, const wchar_t* folder, const wchar_t* fileName = L"vantrel.dll");
// Loads in a fresh scratch folder of the current test.
int HostLoadFresh(TestHost* host);
// Loads a copy in folder with a record of its own and initialises it with
// every callback. pluginNr must be unique among the loaded copies (1..255).
int HostLoadOwn(TestHost* host, const wchar_t* folder, int pluginNr);
// Frees the library and the copy's own record.
void HostUnload(TestHost* host);

// Which callbacks FsInitW receives.
enum { HostWithProgress = 1, HostWithLog = 2, HostWithRequest = 4, HostWithAll = 7 };
// Calls FsInitW with the recording callbacks selected by which.
void HostInit(TestHost* host, int pluginNr = 7, int which = HostWithAll);

// The recording callbacks themselves, for white-box tests that set them
// straight into the plug-in's state (host_state.h).
int WINAPI HostProgressCallback(int pluginNr, WCHAR* sourceName, WCHAR* targetName, int percentDone);
void WINAPI HostLogCallback(int pluginNr, int messageType, WCHAR* logString);
BOOL WINAPI HostRequestCallback(int pluginNr, int requestType, WCHAR* customTitle, WCHAR* customText,
                                WCHAR* returnedText, int maxLen);

// ---- One phone, remembered ----

// Resets the process's record, loads a fresh DLL copy, initialises it with
// the callbacks in which and remembers phone at address with code (stored
// as the user would type it).
int HostLoadWithPhone(TestHost* host, const wchar_t* phone, const char* address, const wchar_t* code,
                      int which = HostWithAll);
// For a copy of its own (HostLoadOwn) in folder: starts the settings file in
// UTF-16, so that names outside the ANSI code page survive, and remembers
// phone at address with code.
int HostLoadOwnWithPhone(TestHost* host, const wchar_t* folder, int pluginNr, const wchar_t* phone,
                         const char* address, const wchar_t* code);

// ---- The process's record ----

// Clears the calls, the scripted answers and cancels, the hook and the probe.
void HostResetCalls(void);
// Every callback call, in order.
std::vector<HostCall> HostCalls(void);
std::vector<HostCall> HostCallsOf(HostCallKind kind);
// Log texts and requests, as plain lists.
std::vector<std::wstring> HostLogLines(void);
std::vector<HostRequest> HostRequests(void);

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

// ---- One host's record (the process's record when it has none of its own) ----

void HostReset(TestHost* host);
void HostAnswer(TestHost* host, const std::wstring& answer);
// The n-th progress call (1-based) from now cancels; 0 never. With threadId,
// only calls on that thread count.
void HostCancelAt(TestHost* host, int call, DWORD threadId = 0);
void HostSetProbe(TestHost* host, HostProbe probe, void* context);
std::vector<HostProgress> HostProgressOf(TestHost* host);
// Error lines as they are; other message types as "(type N) text", so that
// a wrong type shows in any comparison of lines.
std::vector<std::wstring> HostLogsOf(TestHost* host);
std::vector<HostRequest> HostRequestsOf(TestHost* host);

// ---- Calls through the host ----

// Lists path through the host's find calls: the number of entries, or
// -(last error) when the first call fails; the names too when asked.
long HostList(TestHost* host, const std::wstring& path, std::vector<std::wstring>* names = NULL);
// A download (FsGetFileW) and an upload (FsPutFileW) as the host makes them:
// paths in buffers of their own, an empty RemoteInfo. Return the result.
int HostGet(TestHost* host, const std::wstring& remote, const std::wstring& local, int flags);
int HostPut(TestHost* host, const std::wstring& local, const std::wstring& remote, int flags);
std::wstring HostReadIni(const TestHost* host, const wchar_t* section, const wchar_t* key);
void HostWriteIni(const TestHost* host, const wchar_t* section, const wchar_t* key, const wchar_t* value);
