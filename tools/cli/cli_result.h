// Exit codes of the command-line host and how the plug-in's answers map to them.
#pragma once

enum {
    ExitOk = 0,
    ExitFailed = 1,        // refused or failed, no reason given by the plug-in
    ExitUsage = 2,         // unknown command, wrong operands, bad option
    ExitNoPlugin = 3,      // vantrel.dll not loaded, or an export it needs is missing
    ExitExists = 11,       // the target exists (give --overwrite)
    ExitNotFound = 12,     // the source does not exist
    ExitReadError = 13,    // reading, or the connection to the phone, failed
    ExitWriteError = 14,   // writing failed
    ExitAborted = 15,      // cancelled with Ctrl-C or at a prompt
    ExitNotSupported = 16, // the plug-in does not do this here
    ExitListFailed = 17,   // a folder could not be listed
};

// The result of FsGetFileW, FsPutFileW or FsRenMovFileW as an exit code.
int CliExitFromFileResult(int result);

// The outcome of FsFindFirstW: no handle and the last-error code. An empty
// folder (ERROR_NO_MORE_FILES) is a success.
int CliExitFromListing(int gotHandle, unsigned long lastError);

// The outcome of FsDeleteFileW, FsRemoveDirW or FsMkDirW.
int CliExitFromBool(int confirmed);

// The outcome of FsExecuteFileW when it did not ask to open a path (that
// outcome is the listing of the path). The plug-in reports a finished dialog,
// a cancelled one and a failed one alike, so the callbacks seen during the
// call tell them apart.
int CliExitFromExecute(int executeResult, int promptsCancelled, int messagesShown);

// A short English description of an exit code.
const char* CliExitText(int code);

// Every exit code with its meaning, one per line, for help and documentation.
const char* CliExitCodeTable(void);
