/*
 * Loads the plug-in library, fills the table of its exports and serves the callbacks it makes.
 * CliLoadPlugin must succeed before CliInitPlugin, which calls FsInitW without a check. Between
 * CliBeginTransfer and CliEndTransfer the progress callback draws the bar and hands a pending
 * cancel back to the plug-in. The control handler sets that cancel from its own thread, so the two
 * flags it shares go through Interlocked calls. Log lines and requests close an open bar line
 * before they print, and the counters record them for the caller.
 */
#include "cli_host.h"

#include <vector>

#include "cli_args.h"
#include "cli_console.h"
#include "cli_progress.h"
#include "cli_result.h"

CliPlugin cliPlugin;

enum { CliPluginNumber = 1 };

static std::vector<std::wstring> answers;
// Moves past used answers instead of erasing them, so each is given out once.
static size_t nextAnswer = 0;
static CliCallbackCounts counts;

// Written by the console control handler, which runs on a thread of its own.
static volatile LONG transferActive = 0;
static volatile LONG cancelRequested = 0;

static int barShown = 0;       // this transfer draws progress
static int barLineOpen = 0;    // a console bar line waits for its line end
// -1 matches no tenth from 0 to 10, so the first progress call of a file prints its line.
static int lastTenthShown = -1;
static size_t lastLineLength = 0;
static CliProgressState fileState;
static DWORD fileStart = 0;
// Negative means off; the progress callback sets it back to -1 when it fires, so one setting
// cancels once.
static int cancelAtPercent = -1;

// The name gives both the member and the export string, and decltype supplies the cast, so a
// further export needs a field in CliPlugin and one more lookup line.
#define CLI_LOOKUP(name) cliPlugin.name = (decltype(cliPlugin.name))GetProcAddress(cliPlugin.module, #name)

int CliLoadPlugin(const std::wstring& dllPath) {
    wchar_t buffer[CliPathSize];
    std::wstring path;
    if (dllPath.empty()) {
        DWORD n = GetModuleFileNameW(NULL, buffer, CliPathSize);
        // A truncated path is reported by a return value equal to the buffer size, so this test
        // covers failure and truncation.
        if (n == 0 || n >= CliPathSize) {
            CliErr("vantrel-cli: cannot find the program's own folder\n");
            return 0;
        }
        path.assign(buffer, n);
        size_t slash = path.find_last_of(L"\\/");
        // Keeps the separator: C:\bin\host.exe becomes C:\bin\vantrel.dll.
        path = (slash == std::wstring::npos ? std::wstring() : path.substr(0, slash + 1)) + L"vantrel.dll";
    } else {
        DWORD n = GetFullPathNameW(dllPath.c_str(), CliPathSize, buffer, NULL);
        // When the buffer is too small, the return value is the size needed, which the second test
        // catches.
        if (n == 0 || n >= CliPathSize) {
            CliErr("vantrel-cli: unusable library path %s\n", CliUtf8(dllPath).c_str());
            return 0;
        }
        path.assign(buffer, n);
    }
    cliPlugin = CliPlugin();
    cliPlugin.path = path;
    cliPlugin.module = LoadLibraryW(path.c_str());
    if (cliPlugin.module == NULL) {
        CliErr("vantrel-cli: cannot load %s (error %lu)\n", CliUtf8(path).c_str(), (unsigned long)GetLastError());
        return 0;
    }
    CLI_LOOKUP(FsInitW);
    CLI_LOOKUP(FsGetDefRootName);
    CLI_LOOKUP(FsStatusInfoW);
    CLI_LOOKUP(FsFindFirstW);
    CLI_LOOKUP(FsFindNextW);
    CLI_LOOKUP(FsFindClose);
    CLI_LOOKUP(FsGetFileW);
    CLI_LOOKUP(FsPutFileW);
    CLI_LOOKUP(FsDeleteFileW);
    CLI_LOOKUP(FsRemoveDirW);
    CLI_LOOKUP(FsMkDirW);
    CLI_LOOKUP(FsRenMovFileW);
    CLI_LOOKUP(FsExecuteFileW);
    if (cliPlugin.FsInitW == NULL) {
        CliErr("vantrel-cli: %s is not a Vantrel plug-in (no FsInitW)\n", CliUtf8(path).c_str());
        FreeLibrary(cliPlugin.module);
        // The looked-up pointers lead into the unloaded library, so the whole table is emptied
        // with it.
        cliPlugin = CliPlugin();
        return 0;
    }
    return 1;
}

void CliInitPlugin(void) {
    cliPlugin.FsInitW(CliPluginNumber, CliProgressCallback, CliLogCallback, CliRequestCallback);
}

void CliNotice(const std::wstring& folder, int end, int operation) {
    if (cliPlugin.FsStatusInfoW == NULL) return;
    // The export takes a writable buffer, so it gets a copy and the caller's string stays
    // untouched.
    std::wstring copy = folder;
    cliPlugin.FsStatusInfoW(&copy[0], end, operation);
}

static std::wstring TextOf(const WCHAR* text) { return text ? std::wstring(text) : std::wstring(); }

int WINAPI CliProgressCallback(int pluginNr, WCHAR* sourceName, WCHAR* targetName, int percentDone) {
    // Comparing with 0 and exchanging 0 changes nothing; it is an atomic read of the flag.
    if (InterlockedCompareExchange(&transferActive, 0, 0) == 0) return 0;
    // With 50 set, a call at 49 passes and one at 50 or 73 requests the cancel.
    if (cancelAtPercent >= 0 && percentDone >= cancelAtPercent && percentDone < 100) {
        cancelAtPercent = -1;
        InterlockedExchange(&cancelRequested, 1);
    }
    if (barShown) {
        // A name from CliSetTransferFile wins. Without one, the first call takes it from the
        // source path, or from the target when the source gives none.
        if (fileState.name.empty()) {
            std::wstring name = CliBaseName(TextOf(sourceName));
            if (name.empty()) name = CliBaseName(TextOf(targetName));
            fileState.name = CliUtf8(name);
        }
        // Unsigned subtraction stays right when the tick counter wraps to 0.
        fileState.elapsedMs = (unsigned long)(GetTickCount() - fileStart);
        std::string line = CliFormatProgress(percentDone, fileState);
        if (CliIsConsoleOutput(CliStderr)) {
            // Redraws in place, blanking what a longer line left; the line
            // end comes when the file is done.
            size_t length = line.size();
            // After a 40-byte line, one of 36 bytes gets four blanks. The length remembered is the
            // unpadded 36, since blanks need no wiping.
            if (length < lastLineLength) line.append(lastLineLength - length, ' ');
            lastLineLength = length;
            CliErr("\r%s", line.c_str());
            barLineOpen = 1;
        } else if (percentDone / 10 != lastTenthShown) {
            // Off a console, 30 and 39 both give tenth 3, so the second prints nothing.
            CliErr("%s\n", line.c_str());
            lastTenthShown = percentDone / 10;
        }
    }
    return InterlockedCompareExchange(&cancelRequested, 0, 0) != 0 ? 1 : 0;
}

static void CloseBarLine(void) {
    if (barLineOpen) CliErr("\n");
    barLineOpen = 0;
}

void CliEndProgressLine(void) { CloseBarLine(); }

void WINAPI CliLogCallback(int pluginNr, int messageType, WCHAR* logString) {
    CloseBarLine();
    counts.logLines++;
    CliErr("[log] %s\n", CliUtf8(TextOf(logString)).c_str());
}

// Each text request that ends without an answer returns through here, keeping the counter in step
// with the FALSE the plug-in gets.
static int CancelPrompt(void) {
    counts.promptsCancelled++;
    return FALSE;
}

// Cuts an answer to the plug-in's field size without splitting a surrogate pair.
static void FitAnswer(std::wstring* answer, int maxLen) {
    // Needs maxLen above 0, which the caller checks. One unit is kept for the terminator: with
    // maxLen 8, 7 units stay, or 6 if the 7th is a high surrogate whose partner would be lost.
    size_t keep = (size_t)maxLen - 1;
    if (answer->size() <= keep) return;
    if (keep > 0 && (*answer)[keep - 1] >= 0xD800 && (*answer)[keep - 1] <= 0xDBFF) keep--;
    CliErr("vantrel-cli: the answer was cut to %d characters\n", (int)keep);
    answer->resize(keep);
}

BOOL WINAPI CliRequestCallback(int pluginNr, int requestType, WCHAR* customTitle, WCHAR* customText,
                               WCHAR* returnedText, int maxLen) {
    CloseBarLine();
    std::string title = customTitle && customTitle[0] ? CliUtf8(customTitle) : std::string("Vantrel");
    std::string text = CliUtf8(TextOf(customText));
    if (requestType == RequestTypeMessage) {
        counts.messagesShown++;
        CliErr("%s: %s\n", title.c_str(), text.c_str());
        return TRUE;
    }
    // Other request types are refused without being counted as cancelled.
    if (requestType != RequestTypeText) return FALSE;
    if (returnedText == NULL || maxLen <= 0) return CancelPrompt();
    // Emptied first, so a request cancelled further down leaves an empty string in the plug-in's
    // buffer.
    returnedText[0] = 0;
    std::wstring answer;
    if (nextAnswer < answers.size()) {
        answer = answers[nextAnswer++];
        // The answer itself is not echoed: it may be a pairing code.
        CliErr("%s (answered from --answer)\n", text.c_str());
    } else if (CliIsInteractive()) {
        CliErr("%s ", text.c_str());
        // A pairing code is a secret: typed without echo. Only an address
        // is shown as it is typed.
        int hidden = text.find("address") == std::string::npos;
        if (!(hidden ? CliReadSecretLine(&answer) : CliReadLine(&answer))) {
            CliErr("\n");
            return CancelPrompt();
        }
    } else {
        CliErr("%s (cancelled: no --answer left and the input is not interactive)\n", text.c_str());
        return CancelPrompt();
    }
    FitAnswer(&answer, maxLen);
    // FitAnswer left at most maxLen - 1 units, so the text and its terminator fit.
    memcpy(returnedText, answer.c_str(), (answer.size() + 1) * sizeof(WCHAR));
    return TRUE;
}

void CliQueueAnswer(const std::wstring& answer) { answers.push_back(answer); }

void CliResetCounts(void) { counts = CliCallbackCounts(); }

CliCallbackCounts CliCounts(void) { return counts; }

void CliBeginTransfer(int showBar) {
    barShown = showBar;
    barLineOpen = 0;
    lastTenthShown = -1;
    lastLineLength = 0;
    fileState = CliProgressState();
    fileStart = GetTickCount();
    // A cancel is recorded only while transferActive is set. Clearing the old request first and
    // raising the flag last keeps this reset from wiping a new one.
    InterlockedExchange(&cancelRequested, 0);
    InterlockedExchange(&transferActive, 1);
}

// Restarts the clock and the line state for each file but leaves cancelRequested alone, so a
// cancel holds for the rest of a recursive copy.
void CliSetTransferFile(const std::wstring& name, unsigned long long size, int sizeKnown, int index, int total) {
    CloseBarLine();
    lastTenthShown = -1;
    lastLineLength = 0;
    fileState = CliProgressState();
    fileState.name = CliUtf8(name);
    fileState.size = size;
    fileState.sizeKnown = sizeKnown;
    fileState.index = index;
    fileState.total = total;
    fileStart = GetTickCount();
}

int CliCancelRequested(void) { return InterlockedCompareExchange(&cancelRequested, 0, 0) != 0; }

void CliCancelAtPercent(int percent) { cancelAtPercent = percent; }

// Clears the cancel request too, so CliCancelRequested has to be asked before this call.
void CliEndTransfer(void) {
    InterlockedExchange(&transferActive, 0);
    InterlockedExchange(&cancelRequested, 0);
    CloseBarLine();
    barShown = 0;
}

// Decides and records the cancel but leaves ending the program to CliCtrlHandler.
int CliCtrlAction(DWORD controlType) {
    if (controlType != CTRL_C_EVENT && controlType != CTRL_BREAK_EVENT) return CliCtrlPassOn;
    if (InterlockedCompareExchange(&transferActive, 0, 0) == 0) return CliCtrlEndProgram;
    InterlockedExchange(&cancelRequested, 1);
    return CliCtrlCancelled;
}

BOOL WINAPI CliCtrlHandler(DWORD controlType) {
    switch (CliCtrlAction(controlType)) {
    // TRUE marks the event as handled, which keeps the default handler from ending the process in
    // the middle of a transfer.
    case CliCtrlCancelled: return TRUE;
    case CliCtrlEndProgram:
        // Ended here rather than by the default handler, whose exit code
        // under Wine is 0 and would read as success.
        CliErr("\n");
        ExitProcess(ExitAborted);
        return TRUE;
    default: return FALSE;
    }
}

void CliInstallCtrlHandler(void) { SetConsoleCtrlHandler(CliCtrlHandler, TRUE); }
