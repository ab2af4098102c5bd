/*
 * Loads a copy of the DLL under test, calls its exports by name and keeps what the DLL says back
 * through its callbacks. A callback arrives with only a plug-in number, which picks a copy's own
 * record or else the process's; test functions reach a record through the TestHost instead. A
 * record holds both the calls made and the script that answers them, and one lock guards all
 * records. A host is loaded, then initialised, then used, and finally unloaded. Settings are read
 * and written directly in the INI file beside the copy.
 */
#include "test_host.h"

#include "bench_guard.h"
#include "vtest.h"

// HostLoad pairs name i with pointer i of its slots array, so both lists must keep the same order.
// FsInit, index 1 here, fills the second pointer there. The casts to void** hide a mismatch from
// the compiler.
const char* const HostExportNames[] = {
    "FsInitW",     "FsInit",       "FsGetDefRootName", "FsGetBackgroundFlags", "FsStatusInfoW", "FsFindFirst",
    "FsFindNext",  "FsFindFirstW", "FsFindNextW",      "FsFindClose",          "FsGetFileW",    "FsPutFileW",
    "FsDeleteFileW", "FsRemoveDirW", "FsMkDirW",       "FsRenMovFileW",        "FsExecuteFileW",
};
const int HostExportCount = sizeof(HostExportNames) / sizeof(HostExportNames[0]);

// What the callbacks of one copy (or of every copy without one of its own)
// recorded, and what they are scripted to answer.
struct HostRecord {
    std::vector<HostCall> calls;
    std::vector<std::wstring> answers;  // for text requests, in order; then cancel
    int cancelAtCall;                   // the n-th counted progress call cancels; 0 never
    DWORD cancelOnThread;               // 0: every thread's calls count; else only this one's
    int cancelAtPercent;                // -1 never
    int progressCalls;                  // counted since the last reset or HostCancelAt
    void (*hook)(int percent, void* context);
    void* hookContext;
    HostProbe probe;
    void* probeContext;
};

// One lock for every record: callbacks come from the plug-in's threads and
// the tests read from theirs.
static CRITICAL_SECTION recordLock;
// The constructor runs before main, so the lock exists for every test. Static constructors in
// other source files must not use the host, because their order relative to this one is
// unspecified.
static struct RecordLockInit {
    RecordLockInit() { InitializeCriticalSection(&recordLock); }
} recordLockInit;

// The -1 is cancelAtPercent. The values are positional, so a field inserted into HostRecord must
// be inserted here too.
static HostRecord processRecord = {{}, {}, 0, 0, -1, 0, NULL, NULL, NULL, NULL};

enum { MaxPluginNumbers = 256 };
// Indexed by plug-in number and guarded by recordLock. The table only points to records; the
// TestHost owns them.
static HostRecord* ownRecords[MaxPluginNumbers];

// Needs recordLock once callbacks can reach the record. HostLoadOwn calls it without the lock
// because its new record is not in ownRecords yet.
static void ClearRecord(HostRecord* record) {
    record->calls.clear();
    record->answers.clear();
    record->cancelAtCall = 0;
    record->cancelOnThread = 0;
    record->cancelAtPercent = -1;
    record->progressCalls = 0;
    record->hook = NULL;
    record->hookContext = NULL;
    record->probe = NULL;
    record->probeContext = NULL;
}

// Under recordLock.
static HostRecord* RecordOfPlugin(int pluginNr) {
    // Numbers outside 1 to 255, and numbers without an entry, end at the process's record. A
    // plug-in initialised by HostInit alone therefore needs no registration.
    if (pluginNr > 0 && pluginNr < MaxPluginNumbers && ownRecords[pluginNr] != NULL) return ownRecords[pluginNr];
    return &processRecord;
}

// Goes by the host, not by the number: two hosts without a record of their own share the process's
// record even when their plug-in numbers differ.
static HostRecord* RecordOf(const TestHost* host) { return host->record != NULL ? host->record : &processRecord; }

// A std::wstring cannot be built from a null pointer. The visible text also lets a test tell a
// null string from an empty one.
static std::wstring SafeText(const WCHAR* text) { return text ? std::wstring(text) : std::wstring(L"(null)"); }

int WINAPI HostProgressCallback(int pluginNr, WCHAR* sourceName, WCHAR* targetName, int percentDone) {
    EnterCriticalSection(&recordLock);
    HostRecord* record = RecordOfPlugin(pluginNr);
    // All four are copied in one stretch under the lock, so a hook is not paired with another
    // hook's context when a test changes them meanwhile. The record is used again further down, so
    // its copy must not be unloaded while a callback runs.
    void (*hook)(int, void*) = record->hook;
    void* hookContext = record->hookContext;
    HostProbe probe = record->probe;
    void* probeContext = record->probeContext;
    LeaveCriticalSection(&recordLock);
    // Outside the lock: a hook or probe may wait for the phone or look at files.
    if (hook != NULL) hook(percentDone, hookContext);
    int probed = probe != NULL ? probe(probeContext) : -1;

    // The script is read only now, after the hook, so a hook can decide about this very call. If
    // it calls HostCancelAt(host, 1), the count restarts at 0, this call becomes number 1 and is
    // cancelled.
    EnterCriticalSection(&recordLock);
    DWORD thread = GetCurrentThreadId();
    int cancel = 0;
    if (record->cancelOnThread == 0 || record->cancelOnThread == thread) {
        record->progressCalls++;
        // Equality makes this a single cancel: with cancelAtCall 3, four counted calls are
        // answered 0, 0, 1, 0.
        if (record->cancelAtCall > 0 && record->progressCalls == record->cancelAtCall) cancel = 1;
    }
    // Unlike the count, this applies to every thread and keeps cancelling: with 50, calls at 30,
    // 60 and 90 percent are answered 0, 1 and 1.
    if (record->cancelAtPercent >= 0 && percentDone >= record->cancelAtPercent) cancel = 1;
    HostCall call = {HostCallProgress, pluginNr, percentDone, SafeText(sourceName), SafeText(targetName),
                     L"", 0, thread, cancel, probed};
    record->calls.push_back(call);
    LeaveCriticalSection(&recordLock);
    return cancel;
}

void WINAPI HostLogCallback(int pluginNr, int messageType, WCHAR* logString) {
    EnterCriticalSection(&recordLock);
    HostCall call = {HostCallLog, pluginNr, messageType, SafeText(logString), L"", L"", 0, GetCurrentThreadId(), 0, -1};
    RecordOfPlugin(pluginNr)->calls.push_back(call);
    LeaveCriticalSection(&recordLock);
}

BOOL WINAPI HostRequestCallback(int pluginNr, int requestType, WCHAR* customTitle, WCHAR* customText,
                                WCHAR* returnedText, int maxLen) {
    EnterCriticalSection(&recordLock);
    HostRecord* record = RecordOfPlugin(pluginNr);
    // Recorded before the answer is written, because answerOnEntry must show what the buffer held
    // before lstrcpynW overwrites it.
    HostCall call = {HostCallRequest, pluginNr, requestType, SafeText(customTitle), SafeText(customText),
                     SafeText(returnedText), maxLen, GetCurrentThreadId(), 0, -1};
    record->calls.push_back(call);
    BOOL result = FALSE;
    // Other request types are recorded too but get FALSE and leave the next answer in the queue.
    if (requestType == RequestTypeText && !record->answers.empty()) {
        std::wstring answer = record->answers.front();
        record->answers.erase(record->answers.begin());
        // At most maxLen characters are written, terminator included: "12345" arrives as "123"
        // when maxLen is 4. The answer is used up and TRUE returned even when there is no buffer
        // to fill.
        if (returnedText != NULL && maxLen > 0) lstrcpynW(returnedText, answer.c_str(), maxLen);
        result = TRUE;
    }
    LeaveCriticalSection(&recordLock);
    return result;
}

// ---- Loading ----

int HostLoad(TestHost* host, const wchar_t* folder, const wchar_t* fileName) {
    // Once per process; a program with a main of its own is stopped here
    // before the plug-in can broadcast outside the bench.
    RequireInsideBench("test host");
    *host = TestHost();
    host->folder = folder;
    // The result is not checked, since an existing folder also counts as a failure. A folder that
    // could not be created shows up as a failed copy below.
    CreateDirectoryW(folder, NULL);
    host->dllPath = host->folder + L"\\" + fileName;
    host->iniPath = host->folder + L"\\vantrel.ini";
    // FALSE lets the copy replace an earlier one, but Windows does not overwrite a DLL that is
    // still loaded. Hosts that are loaded at the same time need different paths.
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
        // The loop goes on, so one run prints every missing name. The result is then 0 but the
        // module stays loaded: HostUnload is still due, and the NULL pointers must not be called.
        if (*slots[i] == NULL) {
            printf("  export %s is missing\n", HostExportNames[i]);
            host->missingExports++;
        }
    }
    return host->missingExports == 0;
}

int HostLoadFresh(TestHost* host) { return HostLoad(host, VTestScratchDir()); }

int HostLoadOwn(TestHost* host, const wchar_t* folder, int pluginNr) {
    if (pluginNr <= 0 || pluginNr >= MaxPluginNumbers) {
        *host = TestHost();
        return 0;
    }
    // A failed load can leave the module in place, so it is freed here. Another HostUnload by the
    // caller then finds nothing to do.
    if (!HostLoad(host, folder)) {
        HostUnload(host);
        return 0;
    }
    host->record = new HostRecord();
    // new HostRecord() zeroes cancelAtPercent, which would cancel every call from 0 percent on;
    // this sets it to -1.
    ClearRecord(host->record);
    EnterCriticalSection(&recordLock);
    // Registered before HostInit, so that calls the plug-in makes during FsInitW already land in
    // this record. HostInit stores pluginNr in the host, and HostUnload needs it to find the entry
    // again.
    ownRecords[pluginNr] = host->record;
    LeaveCriticalSection(&recordLock);
    HostInit(host, pluginNr, HostWithAll);
    return 1;
}

void HostUnload(TestHost* host) {
    // The library goes first, so that a callback made while it unloads still finds the record.
    if (host->module != NULL) FreeLibrary(host->module);
    host->module = NULL;
    if (host->record != NULL) {
        EnterCriticalSection(&recordLock);
        // Another copy loaded under the same number may have taken the entry over; then it is left
        // alone.
        if (ownRecords[host->pluginNr] == host->record) ownRecords[host->pluginNr] = NULL;
        LeaveCriticalSection(&recordLock);
        delete host->record;
        host->record = NULL;
    }
}

void HostInit(TestHost* host, int pluginNr, int which) {
    host->pluginNr = pluginNr;
    // A callback left out is passed as NULL: which = 5 gives progress and requests but no log.
    host->FsInitW(pluginNr, (which & HostWithProgress) ? HostProgressCallback : NULL,
                  (which & HostWithLog) ? HostLogCallback : NULL, (which & HostWithRequest) ? HostRequestCallback : NULL);
}

// ---- One phone, remembered ----

int HostLoadWithPhone(TestHost* host, const wchar_t* phone, const char* address, const wchar_t* code, int which) {
    // Done before loading, so that calls made during FsInitW stay in the record for the test to
    // read.
    HostResetCalls();
    if (!HostLoadFresh(host)) return 0;
    HostInit(host, 7, which);
    HostWriteIni(host, phone, L"address", Widen(address).c_str());
    HostWriteIni(host, phone, L"code", code);
    return 1;
}

int HostLoadOwnWithPhone(TestHost* host, const wchar_t* folder, int pluginNr, const wchar_t* phone,
                         const char* address, const wchar_t* code) {
    // On this failure HostLoadOwn has already cleaned up. A failure on the next line leaves the
    // copy loaded with its record, and the caller still has to unload it.
    if (!HostLoadOwn(host, folder, pluginNr)) return 0;
    if (!StartUnicodeSettings(host->iniPath)) return 0;
    if (address != NULL) HostWriteIni(host, phone, L"address", Widen(address).c_str());
    if (code != NULL) HostWriteIni(host, phone, L"code", code);
    return 1;
}

// ---- Reading and scripting a record ----

static std::vector<HostCall> CopyCalls(const HostRecord* record) {
    // Plug-in threads may append while a test reads, and a push_back can move the elements, so
    // readers walk a copy.
    EnterCriticalSection(&recordLock);
    std::vector<HostCall> copy = record->calls;
    LeaveCriticalSection(&recordLock);
    return copy;
}

static std::vector<HostRequest> RequestsIn(const HostRecord* record) {
    std::vector<HostRequest> result;
    for (const HostCall& call : CopyCalls(record)) {
        if (call.kind != HostCallRequest) continue;
        // A null buffer was recorded as "(null)", so answerWasEmpty is 1 only for a real buffer
        // that held an empty string.
        HostRequest request = {call.value, call.first, call.second, call.maxLen, call.answerOnEntry.empty(),
                               call.threadId};
        result.push_back(request);
    }
    return result;
}

void HostResetCalls(void) {
    EnterCriticalSection(&recordLock);
    ClearRecord(&processRecord);
    LeaveCriticalSection(&recordLock);
}

std::vector<HostCall> HostCalls(void) { return CopyCalls(&processRecord); }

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

std::vector<HostRequest> HostRequests(void) { return RequestsIn(&processRecord); }

void HostQueueAnswer(const wchar_t* answer) {
    EnterCriticalSection(&recordLock);
    processRecord.answers.push_back(answer);
    LeaveCriticalSection(&recordLock);
}

void HostClearAnswers(void) {
    EnterCriticalSection(&recordLock);
    processRecord.answers.clear();
    LeaveCriticalSection(&recordLock);
}

// The count is not restarted here, unlike in HostCancelAt: after five counted calls, n = 3 is
// already past and does not fire.
void HostCancelProgressAtCall(int n) {
    EnterCriticalSection(&recordLock);
    processRecord.cancelAtCall = n;
    LeaveCriticalSection(&recordLock);
}

void HostCancelProgressAtPercent(int percent) {
    EnterCriticalSection(&recordLock);
    processRecord.cancelAtPercent = percent;
    LeaveCriticalSection(&recordLock);
}

// A progress call that has already copied the old hook can still run it after this returns, so the
// old context must stay valid until such calls have ended.
void HostSetProgressHook(void (*hook)(int, void*), void* context) {
    EnterCriticalSection(&recordLock);
    processRecord.hook = hook;
    processRecord.hookContext = context;
    LeaveCriticalSection(&recordLock);
}

void HostReset(TestHost* host) {
    EnterCriticalSection(&recordLock);
    ClearRecord(RecordOf(host));
    LeaveCriticalSection(&recordLock);
}

void HostAnswer(TestHost* host, const std::wstring& answer) {
    EnterCriticalSection(&recordLock);
    RecordOf(host)->answers.push_back(answer);
    LeaveCriticalSection(&recordLock);
}

void HostCancelAt(TestHost* host, int call, DWORD threadId) {
    EnterCriticalSection(&recordLock);
    HostRecord* record = RecordOf(host);
    record->cancelAtCall = call;
    record->cancelOnThread = threadId;
    record->progressCalls = 0;
    LeaveCriticalSection(&recordLock);
}

void HostSetProbe(TestHost* host, HostProbe probe, void* context) {
    EnterCriticalSection(&recordLock);
    RecordOf(host)->probe = probe;
    RecordOf(host)->probeContext = context;
    LeaveCriticalSection(&recordLock);
}

std::vector<HostProgress> HostProgressOf(TestHost* host) {
    std::vector<HostProgress> result;
    for (const HostCall& call : CopyCalls(RecordOf(host))) {
        if (call.kind != HostCallProgress) continue;
        HostProgress progress = {call.value, call.answer, call.threadId, call.first, call.second, call.probed};
        result.push_back(progress);
    }
    return result;
}

std::vector<std::wstring> HostLogsOf(TestHost* host) {
    std::vector<std::wstring> result;
    for (const HostCall& call : CopyCalls(RecordOf(host))) {
        if (call.kind != HostCallLog) continue;
        result.push_back(call.value == LogTypeError ? call.first
                                                    : L"(type " + std::to_wstring(call.value) + L") " + call.first);
    }
    return result;
}

std::vector<HostRequest> HostRequestsOf(TestHost* host) { return RequestsIn(RecordOf(host)); }

// ---- Calls through the host ----

// A path in a buffer of its own, terminated, which the plug-in may write.
static std::vector<WCHAR> PathBuffer(const std::wstring& path) {
    std::vector<WCHAR> buffer(path.begin(), path.end());
    buffer.push_back(0);
    return buffer;
}

long HostList(TestHost* host, const std::wstring& path, std::vector<std::wstring>* names) {
    if (names != NULL) names->clear();
    std::vector<WCHAR> buffer = PathBuffer(path);
    WIN32_FIND_DATAW data;
    HANDLE find = host->FsFindFirstW(buffer.data(), &data);
    // Read at once, before another call can replace the error. ERROR_NO_MORE_FILES, which is 18,
    // comes back as -18.
    if (find == INVALID_HANDLE_VALUE) return -(long)GetLastError();
    long count = 0;
    // The first find call has already filled data, so a listing that succeeds counts at least 1.
    do {
        if (names != NULL) names->push_back(data.cFileName);
        count++;
    } while (host->FsFindNextW(find, &data));
    host->FsFindClose(find);
    return count;
}

int HostGet(TestHost* host, const std::wstring& remote, const std::wstring& local, int flags) {
    std::vector<WCHAR> r = PathBuffer(remote), l = PathBuffer(local);
    RemoteInfo info = {};
    return host->FsGetFileW(r.data(), l.data(), flags, &info);
}

int HostPut(TestHost* host, const std::wstring& local, const std::wstring& remote, int flags) {
    std::vector<WCHAR> r = PathBuffer(remote), l = PathBuffer(local);
    return host->FsPutFileW(l.data(), r.data(), flags);
}

std::wstring HostReadIni(const TestHost* host, const wchar_t* section, const wchar_t* key) {
    wchar_t value[4096];
    // A missing key and an empty value both read as an empty string. Values longer than 4095
    // characters are cut.
    GetPrivateProfileStringW(section, key, L"", value, 4096, host->iniPath.c_str());
    return value;
}

void HostWriteIni(const TestHost* host, const wchar_t* section, const wchar_t* key, const wchar_t* value) {
    // Windows deletes the key when value is NULL, and the whole section when key is NULL.
    WritePrivateProfileStringW(section, key, value, host->iniPath.c_str());
}
