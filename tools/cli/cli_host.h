// The command-line host's side of the plug-in interface: loading vantrel.dll,
// its exports by name, the callbacks handed to FsInitW, the progress display
// and Ctrl-C.
#pragma once

#include <string>

#include "plugin/host_interface.h"

// The plug-in's exports, looked up by their undecorated names. An export the
// library lacks stays null; each command checks the ones it uses.
struct CliPlugin {
    HMODULE module;
    std::wstring path;
    decltype(&FsInitW) FsInitW;
    decltype(&FsGetDefRootName) FsGetDefRootName;
    decltype(&FsStatusInfoW) FsStatusInfoW;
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

extern CliPlugin cliPlugin;

// Loads the library from dllPath, or vantrel.dll beside the program when it is
// empty, and looks up its exports. Returns 0 (with a message on stderr) when
// the library does not load or lacks FsInitW.
int CliLoadPlugin(const std::wstring& dllPath);
// Calls FsInitW with the callbacks below.
void CliInitPlugin(void);

// Sends the operation notice (FsStatusInfoW) for folder: end 0 at the start
// of an operation, 1 at its end.
void CliNotice(const std::wstring& folder, int end, int operation);

// Ends a progress line drawn in place, before a question is asked.
void CliEndProgressLine(void);

// Callbacks handed to FsInitW.
int WINAPI CliProgressCallback(int pluginNr, WCHAR* sourceName, WCHAR* targetName, int percentDone);
void WINAPI CliLogCallback(int pluginNr, int messageType, WCHAR* logString);
BOOL WINAPI CliRequestCallback(int pluginNr, int requestType, WCHAR* customTitle, WCHAR* customText,
                               WCHAR* returnedText, int maxLen);

// Answers for text requests, used in order before anyone is asked.
void CliQueueAnswer(const std::wstring& answer);

// Counters of what the plug-in did through the callbacks since the last reset,
// so that a command can tell a cancelled or failed dialog from a finished one.
struct CliCallbackCounts {
    int promptsCancelled;
    int messagesShown;
    int logLines;
};
void CliResetCounts(void);
CliCallbackCounts CliCounts(void);

// A transfer runs between these two calls. Ctrl-C inside it cancels it at the
// next progress call; outside it, Ctrl-C ends the program. With showBar the
// progress is drawn on stderr: redrawn in place on a console, a plain line
// per tenth otherwise.
void CliBeginTransfer(int showBar);
void CliEndTransfer(void);
// Names the file the next progress calls are about. size counts only when
// sizeKnown; total is the file count of a recursive copy (0 for one file).
void CliSetTransferFile(const std::wstring& name, unsigned long long size, int sizeKnown, int index, int total);
// Nonzero once the user asked to cancel (Ctrl-C) during this transfer, so
// that a recursive copy stops after the file the plug-in cancelled.
int CliCancelRequested(void);
// For tests: the first progress call with a percentage of at least percent
// (and below 100) answers "cancel", as if Ctrl-C had been pressed. -1: never.
void CliCancelAtPercent(int percent);

// What a console control event does: inside a transfer Ctrl-C and Ctrl-Break
// ask for the cancel (already done when this returns), outside one they end
// the program; other events go on to the default handler.
enum { CliCtrlPassOn = 0, CliCtrlCancelled = 1, CliCtrlEndProgram = 2 };
int CliCtrlAction(DWORD controlType);
// The console control handler (installed by CliInstallCtrlHandler): carries
// out CliCtrlAction, ending the program with ExitAborted.
BOOL WINAPI CliCtrlHandler(DWORD controlType);
void CliInstallCtrlHandler(void);

