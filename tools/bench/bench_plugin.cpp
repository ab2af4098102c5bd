// Drives vantrel.dll the way the file manager does (LoadLibraryW, exports by
// name, FsInitW with callbacks) and times one kind of operation.
//   vtbench-plugin --dll=PATH --dir=FOLDER --phone=NAME --address=A --code=C
//                  --mode=get|put|list|getmany|mkdirs|root [mode options] [--reps=N]
// getmany and mkdirs with --interleave=1 make a reference handshake (that of
// vtbench-ref, generator kept open) after every operation, so that the two
// are timed side by side under the same load.
// The DLL is copied into FOLDER, whose vantrel.ini gets the phone's section
// with its address; the code is typed at the DLL's first prompt. Each measured
// run prints one RESULT line (JSON) for scripts/bench.sh.
#include "bench_common.h"
#include "bench_guard.h"
#include "bench_session.h"
#include "call_counter.h"

#include "plugin/host_interface.h"

#include <stdio.h>
#include <wchar.h>

// The exports as found by name in the loaded DLL. Each type is taken from the declaration in
// host_interface.h, so the compiler checks the calls. A pointer is null when its export is
// missing, and none may be used after FreeLibrary.
struct PluginApi {
    HMODULE module;
    decltype(&FsInitW) FsInitW;
    decltype(&FsFindFirstW) FsFindFirstW;
    decltype(&FsFindNextW) FsFindNextW;
    decltype(&FsFindClose) FsFindClose;
    decltype(&FsGetFileW) FsGetFileW;
    decltype(&FsPutFileW) FsPutFileW;
    decltype(&FsMkDirW) FsMkDirW;
    decltype(&FsRemoveDirW) FsRemoveDirW;
    decltype(&FsDeleteFileW) FsDeleteFileW;
};

// Counted by the callbacks below, zeroed by StartLine and reported by EndLine, so a result line
// holds the calls of its own run.
static int progressCalls;
static int logLines;

// Returning 0 lets the transfer go on.
static int WINAPI OnProgress(int pluginNr, WCHAR* sourceName, WCHAR* targetName, int percentDone) {
    progressCalls++;
    return 0;
}

static void WINAPI OnLog(int pluginNr, int messageType, WCHAR* logString) {
    logLines++;
    fprintf(stderr, "plug-in log: %s\n", Narrow(logString ? logString : L"").c_str());
}

// The bench types the pairing code once, when the DLL first asks for it, as a
// user does: the DLL then keeps it protected in vantrel.ini, and every
// operation measured reads it back the way it does for its users. Any other
// prompt means the set-up is wrong.
static std::wstring pairingAnswer;
// Counts every request, answered or refused. PairWithPhone relies on this to tell that the DLL
// asked exactly once.
static int prompts;

// Only the first request can be answered, and only if the buffer also has room for the terminator:
// a code of 6 characters needs maxLen of at least 7. Everything else is logged and refused with
// FALSE, as if the user had cancelled.
static BOOL WINAPI OnRequest(int pluginNr, int requestType, WCHAR* customTitle, WCHAR* customText,
                             WCHAR* returnedText, int maxLen) {
    prompts++;
    if (prompts == 1 && !pairingAnswer.empty() && returnedText && maxLen > (int)pairingAnswer.size()) {
        wcscpy(returnedText, pairingAnswer.c_str());
        return TRUE;
    }
    fprintf(stderr, "plug-in request %d: %s\n", requestType, Narrow(customText ? customText : L"").c_str());
    return FALSE;
}

// T is deduced from the field that receives the pointer, so one helper serves every signature. A
// missing export is reported and leaves null; the caller decides whether that matters.
template <typename T>
static int FindExport(HMODULE module, const char* name, T* out) {
    *out = (T)(void*)GetProcAddress(module, name);
    if (!*out) fprintf(stderr, "export %s missing\n", name);
    return *out != nullptr;
}

// Prepares the folder, loads the copied DLL and initialises it. The ini file and the pairing
// answer are in place before the DLL is loaded, so they are ready whenever it first looks for
// them. Returns 0 when the bench cannot go on.
static int LoadPlugin(const std::vector<std::wstring>& args, PluginApi* api) {
    std::wstring folder = OptionText(args, L"dir", L"");
    std::wstring source = OptionText(args, L"dll", L"");
    std::wstring phone = OptionText(args, L"phone", L"phone");
    std::wstring dll = folder + L"\\vantrel.dll";
    std::wstring ini = folder + L"\\vantrel.ini";
    CreateDirectoryW(folder.c_str(), nullptr);
    // FALSE lets the copy replace one left by an earlier run.
    if (!CopyFileW(source.c_str(), dll.c_str(), FALSE)) {
        fprintf(stderr, "cannot copy %s: %lu\n", Narrow(source).c_str(), GetLastError());
        return 0;
    }
    // A code stored by an earlier run would let the DLL connect without asking, and PairWithPhone
    // would then fail because it expects one prompt.
    DeleteFileW(ini.c_str());
    WritePrivateProfileStringW(phone.c_str(), L"address", OptionText(args, L"address", L"").c_str(), ini.c_str());
    pairingAnswer = OptionText(args, L"code", L"");
    // Clears the pointers, so a field that is never filled reads as null.
    ZeroMemory(api, sizeof *api);
    api->module = LoadLibraryW(dll.c_str());
    if (!api->module) {
        fprintf(stderr, "LoadLibraryW failed: %lu\n", GetLastError());
        return 0;
    }
    // A missing export fails only the modes that need it.
    FindExport(api->module, "FsFindFirstW", &api->FsFindFirstW);
    FindExport(api->module, "FsFindNextW", &api->FsFindNextW);
    FindExport(api->module, "FsFindClose", &api->FsFindClose);
    FindExport(api->module, "FsGetFileW", &api->FsGetFileW);
    FindExport(api->module, "FsPutFileW", &api->FsPutFileW);
    FindExport(api->module, "FsMkDirW", &api->FsMkDirW);
    FindExport(api->module, "FsRemoveDirW", &api->FsRemoveDirW);
    FindExport(api->module, "FsDeleteFileW", &api->FsDeleteFileW);
    // The one export that every mode needs, since it hands over the callbacks. It must run before
    // any other call into the DLL.
    if (!FindExport(api->module, "FsInitW", &api->FsInitW)) return 0;
    api->FsInitW(1, OnProgress, OnLog, OnRequest);
    return 1;
}

// Opens the phone's folder once, outside any measured run: the DLL asks for
// the code and stores it protected. Returns 0 unless it did just that.
static int PairWithPhone(const PluginApi* api, const std::vector<std::wstring>& args) {
    std::wstring phone = OptionText(args, L"phone", L"phone");
    std::wstring path = L"\\" + phone;
    WIN32_FIND_DATAW record;
    HANDLE handle = api->FsFindFirstW(&path[0], &record);
    // The listing itself is not judged here; the handle only has to be released. Success is
    // decided below from the prompt count and the stored text.
    if (handle != INVALID_HANDLE_VALUE) api->FsFindClose(handle);
    std::wstring ini = OptionText(args, L"dir", L"") + L"\\vantrel.ini";
    WCHAR stored[16] = L"";
    // The buffer takes at most 15 characters of the stored value. That is enough, as only the six
    // of the dpapi: prefix are compared.
    GetPrivateProfileStringW(phone.c_str(), L"code", L"", stored, 16, ini.c_str());
    // A count of 0 means the DLL never asked, and 2 or more that it asked again. A value without
    // the prefix was not stored in the protected form that the measured runs are meant to read.
    if (prompts != 1 || wcsncmp(stored, L"dpapi:", 6) != 0) {
        fprintf(stderr, "pairing through the DLL failed: %d prompt(s), stored code \"%s\"\n", prompts,
                Narrow(stored).c_str());
        return 0;
    }
    return 1;
}

// Gives 0 for a missing file as well as for an empty one. The size comes in two halves: high 1 and
// low 0 make 4294967296 bytes.
static uint64_t FileSize(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

// Takes one snapshot and writes all its figures from that, so counts, times and bytes belong to
// the same moment. Each name in TimedNames yields two keys, ending in _calls and _seconds.
static void AddCallCounts(ResultLine* line) {
    CallCounts c = ReadCallCounts();
    for (int i = 0; i < TimedCount; i++) {
        std::string name(TimedNames[i]);
        ResultInteger(line, (name + "_calls").c_str(), (long long)c.calls[i]);
        ResultNumber(line, (name + "_seconds").c_str(), c.seconds[i]);
    }
    ResultInteger(line, "recv_bytes", (long long)c.recvBytes);
    ResultInteger(line, "send_bytes", (long long)c.sendBytes);
}

// Opens a result line and zeroes the counters. Call it after the preparation of a run and just
// before the timed part; whatever happens between here and EndLine is counted in the line.
static void StartLine(ResultLine* line, const char* mode, int rep) {
    line->json.clear();
    ResultText(line, "mode", mode);
    ResultInteger(line, "rep", rep);
    ResetCallCounts();
    progressCalls = 0;
    logLines = 0;
}

// Adds the figures common to all modes and prints. The caller's own keys must be in the line by
// now.
static void EndLine(ResultLine* line) {
    AddCallCounts(line);
    ResultInteger(line, "progress_calls", progressCalls);
    ResultInteger(line, "log_lines", logLines);
    ResultMemory(line, "mem", ReadMemoryFigures());
    ResultPrint(line);
}

// A failed run still prints its line and the remaining runs go on; the failure shows in the result
// key and in the exit code.
static int RunGet(const PluginApi* api, const std::vector<std::wstring>& args, int reps) {
    std::wstring remote = OptionText(args, L"remote", L"");
    std::wstring local = OptionText(args, L"local", L"");
    int failures = 0;
    for (int rep = 0; rep < reps; rep++) {
        // Removed before the clock starts. If it stayed, a failed download would report the size
        // of the previous run's file.
        DeleteFileW(local.c_str());
        ResultLine line;
        StartLine(&line, "get", rep);
        double start = NowSeconds();
        int result = api->FsGetFileW(&remote[0], &local[0], CopyOverwrite, nullptr);
        double seconds = NowSeconds() - start;
        ResultInteger(&line, "result", result);
        ResultNumber(&line, "seconds", seconds);
        // The size is read after the clock has stopped, so the lookup is not part of the time.
        ResultInteger(&line, "bytes", (long long)FileSize(local));
        EndLine(&line);
        if (result != ResultOk) failures++;
    }
    return failures == 0;
}

// Mirrors RunGet in the other direction, with the file read from local and sent to remote.
static int RunPut(const PluginApi* api, const std::vector<std::wstring>& args, int reps) {
    std::wstring remote = OptionText(args, L"remote", L"");
    std::wstring local = OptionText(args, L"local", L"");
    std::wstring stored = OptionText(args, L"stored", L"");  // the phone's copy, removed between runs
    int failures = 0;
    for (int rep = 0; rep < reps; rep++) {
        // Without this, later runs would overwrite the phone's copy instead of creating it, and a
        // failed upload could report the old size.
        if (!stored.empty()) DeleteFileW(stored.c_str());
        ResultLine line;
        StartLine(&line, "put", rep);
        double start = NowSeconds();
        int result = api->FsPutFileW(&local[0], &remote[0], CopyOverwrite);
        double seconds = NowSeconds() - start;
        ResultInteger(&line, "result", result);
        ResultNumber(&line, "seconds", seconds);
        // With no stored path the size is that of the source file, which says nothing about how
        // much arrived.
        ResultInteger(&line, "bytes", (long long)(stored.empty() ? FileSize(local) : FileSize(stored)));
        EndLine(&line);
        if (result != ResultOk) failures++;
    }
    if (!stored.empty()) DeleteFileW(stored.c_str());
    return failures == 0;
}

// Serves both the list and root modes, which differ here only in the label. No records counts as a
// failure, so the folder being listed must not be empty.
static int RunList(const PluginApi* api, const std::vector<std::wstring>& args, int reps, const char* mode) {
    std::wstring remote = OptionText(args, L"remote", L"\\");
    int failures = 0;
    for (int rep = 0; rep < reps; rep++) {
        ResultLine line;
        StartLine(&line, mode, rep);
        WIN32_FIND_DATAW record;
        long long records = 0;
        double start = NowSeconds();
        HANDLE handle = api->FsFindFirstW(&remote[0], &record);
        // Time until the first record is available. It is contained in seconds: with first 0.2 and
        // seconds 0.3, the remaining records took 0.1.
        double first = NowSeconds() - start;
        if (handle != INVALID_HANDLE_VALUE) {
            records = 1;
            while (api->FsFindNextW(handle, &record)) records++;
        }
        double seconds = NowSeconds() - start;
        // Memory is read while the list is still held: its records are part of the peak.
        MemoryFigures held = ReadMemoryFigures();
        // Closing comes after both the clock and the memory reading, so its cost is in neither.
        if (handle != INVALID_HANDLE_VALUE) api->FsFindClose(handle);
        ResultNumber(&line, "seconds", seconds);
        ResultNumber(&line, "first_seconds", first);
        ResultInteger(&line, "records", records);
        ResultMemory(&line, "held", held);
        EndLine(&line);
        if (records == 0) failures++;
    }
    return failures == 0;
}

// The times of one run of operations, each followed by a reference handshake
// and close (timed apart) when the run interleaves them.
struct OpsRun {
    std::vector<double> ops;
    double seconds;  // inside the operations only
    // Counts failed operations and failed reference handshakes together, so one AddOp can add 2.
    int bad;
    int interleave;
    std::string address;
    std::string code;
    std::vector<double> referenceOps;
};

// Resets every field, as OpsRun has no initial values of its own. The address and code are
// narrowed here once, so no conversion is repeated between operations.
static void StartOps(OpsRun* run, const std::vector<std::wstring>& args, int count) {
    run->ops.clear();
    // Room for all the times is taken at once, so the list does not reallocate while the
    // operations run.
    run->ops.reserve((size_t)count);
    run->seconds = 0;
    run->bad = 0;
    run->interleave = OptionNumber(args, L"interleave", 0) != 0;
    run->address = Narrow(OptionText(args, L"address", L""));
    run->code = Narrow(OptionText(args, L"code", L""));
    run->referenceOps.clear();
    // Selects the generator that is kept open, which must be done before AddOp opens its first
    // session.
    randomSource = RandomKept;
}

// Books one operation that started at start, then makes the reference
// handshake after it.
static void AddOp(OpsRun* run, double start, int done) {
    // The clock is read first. Callers make the operation itself the last argument, and arguments
    // are evaluated before the body runs, so the operation lies wholly between start and this
    // reading.
    run->ops.push_back(NowSeconds() - start);
    run->seconds += run->ops.back();
    if (!done) run->bad++;
    if (!run->interleave) return;
    double t = NowSeconds();
    SOCKET s = OpenSession(run->address.c_str(), run->code.c_str());
    if (s != INVALID_SOCKET) closesocket(s);
    // A failed handshake is booked with its time too, so entry i of the reference list belongs to
    // operation i.
    run->referenceOps.push_back(NowSeconds() - t);
    if (s == INVALID_SOCKET) run->bad++;
}

// The ref_ops key appears only when the run interleaved handshakes, so a reader of the line must
// allow for its absence.
static void EndOps(ResultLine* line, const OpsRun* run) {
    ResultNumber(line, "seconds", run->seconds);
    ResultInteger(line, "failed", run->bad);
    ResultList(line, "ops", run->ops);
    if (run->interleave) ResultList(line, "ref_ops", run->referenceOps);
    EndLine(line);
}

// Fetches many files one by one. By default it expects f0000.bin to f0999.bin in the remote
// folder.
static int RunGetMany(const PluginApi* api, const std::vector<std::wstring>& args, int reps) {
    std::wstring remote = OptionText(args, L"remote", L"");
    std::wstring local = OptionText(args, L"local", L"");
    int count = (int)OptionNumber(args, L"count", 1000);
    CreateDirectoryW(local.c_str(), nullptr);
    int failures = 0;
    for (int rep = 0; rep < reps; rep++) {
        // The old files go before StartLine, so this cleaning is in neither the times nor the
        // counters.
        for (int i = 0; i < count; i++) DeleteFileW(NumberedPath(local, L"f%04d.bin", i).c_str());
        ResultLine line;
        StartLine(&line, "getmany", rep);
        OpsRun run;
        StartOps(&run, args, count);
        for (int i = 0; i < count; i++) {
            std::wstring from = NumberedPath(remote, L"f%04d.bin", i);
            std::wstring to = NumberedPath(local, L"f%04d.bin", i);
            // Both paths are built before the clock is read, so only the download is timed.
            double t = NowSeconds();
            AddOp(&run, t, api->FsGetFileW(&from[0], &to[0], CopyOverwrite, nullptr) == ResultOk);
        }
        EndOps(&line, &run);
        failures += run.bad;
    }
    return failures == 0;
}

// Each repetition makes all the folders in phase 0 and removes the same ones in phase 1. Two
// repetitions print four lines: mkdir 0, rmdir 0, mkdir 1, rmdir 1. The order matters, because the
// next repetition needs the names free again.
static int RunFolderCommands(const PluginApi* api, const std::vector<std::wstring>& args, int reps) {
    std::wstring remote = OptionText(args, L"remote", L"");
    int count = (int)OptionNumber(args, L"count", 1000);
    int failures = 0;
    for (int rep = 0; rep < reps; rep++) {
        for (int phase = 0; phase < 2; phase++) {
            ResultLine line;
            StartLine(&line, phase == 0 ? "mkdir" : "rmdir", rep);
            OpsRun run;
            StartOps(&run, args, count);
            for (int i = 0; i < count; i++) {
                std::wstring path = NumberedPath(remote, L"d%04d", i);
                double t = NowSeconds();
                // Both calls return nonzero on success, which AddOp takes as done.
                AddOp(&run, t, phase == 0 ? api->FsMkDirW(&path[0]) : api->FsRemoveDirW(&path[0]));
            }
            EndOps(&line, &run);
            failures += run.bad;
        }
    }
    return failures == 0;
}

// Loads the DLL, hooks its calls, prints a baseline, pairs and then runs the chosen mode. Exit
// code 2 means the DLL could not be set up, 1 that the mode failed or could not run, and 0 that
// every run succeeded.
int main(void) {
    RequireInsideBench("vtbench-plugin");
    std::vector<std::wstring> args = ReadArguments();
    std::wstring mode = OptionText(args, L"mode", L"");
    int reps = (int)OptionNumber(args, L"reps", 1);
    PluginApi api;
    if (!LoadPlugin(args, &api)) return 2;
    // Hooking has to wait until the DLL is loaded, and comes before pairing and the measured runs.
    int hooked = HookCalls(api.module);
    // Memory with the DLL loaded and initialised but before this program has asked it for a folder
    // or file, for comparison with the later lines.
    ResultLine baseline;
    ResultText(&baseline, "mode", "baseline");
    ResultInteger(&baseline, "hooked", hooked);
    ResultMemory(&baseline, "mem", ReadMemoryFigures());
    ResultPrint(&baseline);
    int ok = 0;
    // Any mode not named here is checked for the listing exports. An unknown one is therefore
    // reported only at the end of the chain below, after pairing.
    int usable = (mode == L"get" || mode == L"getmany") ? api.FsGetFileW != nullptr
                 : mode == L"put"                        ? api.FsPutFileW != nullptr
                 : mode == L"mkdirs"                     ? api.FsMkDirW && api.FsRemoveDirW
                                                         : api.FsFindFirstW && api.FsFindNextW && api.FsFindClose;
    // At most one branch runs a mode, and ok stays 0 in all the others. The root mode skips
    // pairing.
    if (!usable) fprintf(stderr, "the DLL lacks an export that mode %s needs\n", Narrow(mode).c_str());
    else if (mode != L"root" && (!api.FsFindFirstW || !PairWithPhone(&api, args))) usable = 0;
    else if (mode == L"get") ok = RunGet(&api, args, reps);
    else if (mode == L"put") ok = RunPut(&api, args, reps);
    else if (mode == L"list") ok = RunList(&api, args, reps, "list");
    else if (mode == L"root") ok = RunList(&api, args, reps, "root");
    else if (mode == L"getmany") ok = RunGetMany(&api, args, reps);
    else if (mode == L"mkdirs") ok = RunFolderCommands(&api, args, reps);
    else fprintf(stderr, "unknown mode %s\n", Narrow(mode).c_str());
    // Comes last, because the pointers in api lead into the module.
    FreeLibrary(api.module);
    return ok ? 0 : 1;
}
