/*
 * Translates the plug-in's results into the program's exit codes and gives those codes their text.
 * Each kind of call has its own mapping, since a file copy answers with a number, a listing with a
 * handle and last error, and a deletion with yes or no. A new code needs a text in the switch and
 * a line in the table as well.
 */
#include "cli_result.h"

#include "plugin/host_interface.h"

int CliExitFromFileResult(int result) {
    switch (result) {
    case ResultOk: return ExitOk;
    case ResultExists: return ExitExists;
    case ResultNotFound: return ExitNotFound;
    case ResultReadError: return ExitReadError;
    case ResultWriteError: return ExitWriteError;
    case ResultAborted: return ExitAborted;
    case ResultNotSupported: return ExitNotSupported;
    // Numbers without a case, such as 7 or -1, count as a plain failure.
    default: return ExitFailed;
    }
}

// lastError counts only when there is no handle, and must be read right after the failed call,
// before another Windows call replaces it.
int CliExitFromListing(int gotHandle, unsigned long lastError) {
    if (gotHandle) return ExitOk;
    if (lastError == ERROR_NO_MORE_FILES) return ExitOk;
    return ExitListFailed;
}

int CliExitFromBool(int confirmed) { return confirmed ? ExitOk : ExitFailed; }

int CliExitFromExecute(int executeResult, int promptsCancelled, int messagesShown) {
    if (executeResult == ExecNotHandled) return ExitNotSupported;
    if (executeResult != ExecDone) return ExitFailed;
    // Messages are tested before cancelled prompts, so a call with one of each gives ExitFailed,
    // not ExitAborted.
    if (messagesShown > 0) return ExitFailed;
    if (promptsCancelled > 0) return ExitAborted;
    return ExitOk;
}

const char* CliExitText(int code) {
    switch (code) {
    case ExitOk: return "done";
    case ExitFailed: return "failed";
    case ExitUsage: return "usage error";
    case ExitNoPlugin: return "plug-in not loaded";
    case ExitExists: return "target exists (give --overwrite or --skip-existing)";
    case ExitNotFound: return "not found";
    case ExitReadError: return "read error";
    case ExitWriteError: return "write error";
    case ExitAborted: return "aborted";
    case ExitNotSupported: return "not supported here";
    case ExitListFailed: return "listing failed";
    default: return "unknown result";
    }
}

// The line of each code starts with two blanks, the code and a blank; the tests search for exactly
// that, so a change of layout breaks them.
const char* CliExitCodeTable(void) {
    return "  0   success (an empty folder lists successfully)\n"
           "  1   failed: the plug-in refused or did not confirm (rm, rmdir, mkdir, open,\n"
           "      a phone folder of a tree copy, an emptied folder after mv -r)\n"
           "  2   usage error: unknown command, wrong operands, bad option, a target\n"
           "      that must be a folder, an unusable local path, rm of a folder\n"
           "      without -r when the input is not a console\n"
           "  3   vantrel.dll could not be loaded, or lacks an export\n"
           "  11  the target exists (give --overwrite or --skip-existing)\n"
           "  12  not found: the source does not exist, or a wildcard matched nothing\n"
           "  13  read error, or the connection to the phone failed\n"
           "  14  write error (also a phone name that cannot be a local file)\n"
           "  15  aborted: Ctrl-C, a cancelled question (pairing code, address), or\n"
           "      a no to rm of a folder\n"
           "  16  not supported here (for example at a phone's top level, or between phones)\n"
           "  17  the folder could not be listed\n"
           "  A command with several files ends with the code of the first failure.\n";
}
