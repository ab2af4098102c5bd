/*
 * Loads a copy of the plug-in DLL, hands it recording callbacks and lets a test read back what the
 * plug-in reported. HostLoad fills a TestHost with the module and its export pointers, and
 * HostInit passes the callbacks in. Recorded calls, queued answers and cancel settings are
 * process-wide statics shared by all TestHost instances and guarded by recordLock. HostResetCalls
 * wipes recordings and scripts together, so a test resets first, then sets up answers and cancels,
 * then calls the plug-in.
 */
#include "testhost.h"

#include "bench_guard.h"
#include "vtest.h"

// The order is tied to the slots array in HostLoad: entry i here is stored through slots[i], so a
// new export goes into both lists at the same position.
const char* const HostExportNames[] = {
    "FsInitW",     "FsInit",       "FsGetDefRootName", "FsGetBackgroundFlags", "FsStatusInfoW", "FsFindFirst",
    "FsFindNext",  "FsFindFirstW", "FsFindNextW",      "FsFindClose",          "FsGetFileW",    "FsPutFileW",
    "FsDeleteFileW", "FsRemoveDirW", "FsMkDirW",       "FsRenMovFileW",        "FsExecuteFileW",
};
const int HostExportCount = sizeof(HostExportNames) / sizeof(HostExportNames[0]);

static CRITICAL_SECTION recordLock;
// The constructor runs during static initialisation, before main, so the lock is ready without a
// setup call.
static struct RecordLockInit {
    RecordLockInit() { InitializeCriticalSection(&recordLock); }
} recordLockInit;

static std::vector<HostCall> calls;
static std::vector<std::wstring> answers;
static int cancelAtCall = 0;
static int cancelAtPercent = -1;
static int progressCallCount = 0;
static void (*progressHook)(int, void*) = NULL;
static void* progressHookContext = NULL;

static std::wstring SafeText(const WCHAR* text) { return text ? std::wstring(text) : std::wstring(L"(null)"); }

static int WINAPI RecordProgress(int pluginNr, WCHAR* sourceName, WCHAR* targetName, int percentDone) {
    // Runs outside the lock, so a hook may wait for another thread that is itself recording a call
    // without deadlock. A cancel that the hook sets already counts for this call.
    if (progressHook) progressHook(percentDone, progressHookContext);
    EnterCriticalSection(&recordLock);
    HostCall call = {HostCallProgress, pluginNr, percentDone, SafeText(sourceName), SafeText(targetName), L"", 0,
                     GetCurrentThreadId()};
    calls.push_back(call);
    progressCallCount++;
    int cancel = 0;
    // Matches one call: with cancelAtCall 3 the third progress call since the last reset returns 1
    // and the fourth returns 0 again.
    if (cancelAtCall > 0 && progressCallCount == cancelAtCall) cancel = 1;
    // Stays in force once reached: with cancelAtPercent 50, reports of 50 and 73 both cancel,
    // while 49 does not.
    if (cancelAtPercent >= 0 && percentDone >= cancelAtPercent) cancel = 1;
    LeaveCriticalSection(&recordLock);
    return cancel;
}

static void WINAPI RecordLog(int pluginNr, int messageType, WCHAR* logString) {
    EnterCriticalSection(&recordLock);
    HostCall call = {HostCallLog, pluginNr, messageType, SafeText(logString), L"", L"", 0, GetCurrentThreadId()};
    calls.push_back(call);
    LeaveCriticalSection(&recordLock);
}

static BOOL WINAPI RecordRequest(int pluginNr, int requestType, WCHAR* customTitle, WCHAR* customText,
                                 WCHAR* returnedText, int maxLen) {
    EnterCriticalSection(&recordLock);
    // The buffer is recorded before an answer overwrites it, so a test can check the default text
    // the plug-in offered.
    HostCall call = {HostCallRequest, pluginNr, requestType, SafeText(customTitle), SafeText(customText),
                     returnedText ? std::wstring(returnedText) : std::wstring(L"(null)"), maxLen,
                     GetCurrentThreadId()};
    calls.push_back(call);
    BOOL result = FALSE;
    if (requestType == RequestTypeText && !answers.empty()) {
        std::wstring answer = answers.front();
        answers.erase(answers.begin());
        if (returnedText != NULL && maxLen > 0) {
            // Cuts the answer to maxLen - 1 characters plus the terminator: "ABCDEF" with maxLen 4
            // arrives as "ABC".
            lstrcpynW(returnedText, answer.c_str(), maxLen);
        }
        result = TRUE;
    }
    LeaveCriticalSection(&recordLock);
    return result;
}

// Resets the struct first, so a module still held there must be released with HostUnload before.
// When only exports are missing, 0 is returned with the library still loaded, and HostUnload is
// still due.
int HostLoad(TestHost* host, const wchar_t* folder, const wchar_t* fileName) {
    // Once per process; a program with a main of its own is stopped here
    // before the plug-in can broadcast outside the bench.
    RequireInsideBench("test host");
    *host = TestHost();
    host->folder = folder;
    CreateDirectoryW(folder, NULL);
    host->dllPath = host->folder + L"\\" + fileName;
    host->iniPath = host->folder + L"\\vantrel.ini";
    if (!CopyFileW(VTestDllPath(), host->dllPath.c_str(), FALSE)) {
        printf("  cannot copy %ls to %ls: %lu\n", VTestDllPath(), host->dllPath.c_str(), GetLastError());
        return 0;
    }
    host->module = LoadLibraryW(host->dllPath.c_str());
    if (host->module == NULL) {
        printf("  LoadLibraryW(%ls) failed: %lu\n", host->dllPath.c_str(), GetLastError());
        return 0;
    }
    void** slots[] = {
        (void**)&host->FsInitW,       (void**)&host->FsInit,        (void**)&host->FsGetDefRootName,
        (void**)&host->FsGetBackgroundFlags, (void**)&host->FsStatusInfoW, (void**)&host->FsFindFirst,
        (void**)&host->FsFindNext,    (void**)&host->FsFindFirstW,  (void**)&host->FsFindNextW,
        (void**)&host->FsFindClose,   (void**)&host->FsGetFileW,    (void**)&host->FsPutFileW,
        (void**)&host->FsDeleteFileW, (void**)&host->FsRemoveDirW,  (void**)&host->FsMkDirW,
        (void**)&host->FsRenMovFileW, (void**)&host->FsExecuteFileW,
    };
    for (int i = 0; i < HostExportCount; i++) {
        *slots[i] = (void*)GetProcAddress(host->module, HostExportNames[i]);
        if (*slots[i] == NULL) {
            printf("  export %s is missing\n", HostExportNames[i]);
            host->missingExports++;
        }
    }
    return host->missingExports == 0;
}

int HostLoadFresh(TestHost* host) { return HostLoad(host, VTestScratchDir()); }

// The export pointers keep their old values and must not be called afterwards.
void HostUnload(TestHost* host) {
    if (host->module != NULL) FreeLibrary(host->module);
    host->module = NULL;
}

// Needs a loaded FsInitW. Callbacks not selected are passed as NULL: which = 5 gives progress and
// request but no log.
void HostInit(TestHost* host, int pluginNr, int which) {
    host->FsInitW(pluginNr, (which & HostWithProgress) ? RecordProgress : NULL, (which & HostWithLog) ? RecordLog : NULL,
                  (which & HostWithRequest) ? RecordRequest : NULL);
}

void HostResetCalls(void) {
    EnterCriticalSection(&recordLock);
    calls.clear();
    answers.clear();
    cancelAtCall = 0;
    cancelAtPercent = -1;
    progressCallCount = 0;
    progressHook = NULL;
    progressHookContext = NULL;
    LeaveCriticalSection(&recordLock);
}

std::vector<HostCall> HostCalls(void) {
    EnterCriticalSection(&recordLock);
    std::vector<HostCall> copy = calls;
    LeaveCriticalSection(&recordLock);
    return copy;
}

std::vector<HostCall> HostCallsOf(HostCallKind kind) {
    std::vector<HostCall> result;
    for (const HostCall& call : HostCalls()) {
        if (call.kind == kind) result.push_back(call);
    }
    return result;
}

std::vector<std::wstring> HostLogLines(void) {
    std::vector<std::wstring> result;
    for (const HostCall& call : HostCallsOf(HostCallLog)) result.push_back(call.first);
    return result;
}

void HostQueueAnswer(const wchar_t* answer) {
    EnterCriticalSection(&recordLock);
    answers.push_back(answer);
    LeaveCriticalSection(&recordLock);
}

void HostClearAnswers(void) {
    EnterCriticalSection(&recordLock);
    answers.clear();
    LeaveCriticalSection(&recordLock);
}

// n counts from the last HostResetCalls, not from here: after five recorded calls, setting 3 no
// longer matches anything.
void HostCancelProgressAtCall(int n) {
    EnterCriticalSection(&recordLock);
    cancelAtCall = n;
    LeaveCriticalSection(&recordLock);
}

void HostCancelProgressAtPercent(int percent) {
    EnterCriticalSection(&recordLock);
    cancelAtPercent = percent;
    LeaveCriticalSection(&recordLock);
}

void HostSetProgressHook(void (*hook)(int, void*), void* context) {
    EnterCriticalSection(&recordLock);
    progressHook = hook;
    progressHookContext = context;
    LeaveCriticalSection(&recordLock);
}

// A missing key reads as an empty string, the same as an empty value.
std::wstring HostReadIni(const TestHost* host, const wchar_t* section, const wchar_t* key) {
    wchar_t value[4096];
    GetPrivateProfileStringW(section, key, L"", value, 4096, host->iniPath.c_str());
    return value;
}

void HostWriteIni(const TestHost* host, const wchar_t* section, const wchar_t* key, const wchar_t* value) {
    WritePrivateProfileStringW(section, key, value, host->iniPath.c_str());
}

// The length -1 makes n include the terminator: "é" is two UTF-8 bytes and gives n = 2, so the
// string gets one character. A failed conversion returns 0 and yields an empty string, for which
// the second call is skipped.
std::wstring Widen(const char* utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, NULL, 0);
    std::wstring result(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &result[0], n);
    return result;
}

std::string Narrow(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    std::string result(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], n, NULL, NULL);
    return result;
}
