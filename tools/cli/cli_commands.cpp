#include "cli_commands.h"

#include "cli_console.h"
#include "cli_host.h"
#include "cli_result.h"

// Operation codes of the notices sent around every command that changes
// something. 2, 3, 6 and 7 are the codes whose notices the plug-in turns into
// its move guard, 8 the one for its delete guard.
enum {
    OpCopy = 2,
    OpMove = 3,
    OpMakeDir = 5,
    OpDownload = 6,
    OpUpload = 7,
    OpDelete = 8,
};

static int Need(const void* function, const char* name) {
    if (function != NULL) return 1;
    CliErr("vantrel-cli: the plug-in has no export %s\n", name);
    return 0;
}
#define NEED(name) Need((const void*)cliPlugin.name, #name)

static int Report(const char* command, const std::wstring& what, int code) {
    // A missing export has been named already.
    if (code != ExitOk && code != ExitNoPlugin) CliErr("%s: %s: %s\n", command, CliUtf8(what).c_str(), CliExitText(code));
    return code;
}

static int Resolve(const CliSession* session, const std::wstring& input, std::wstring* resolved,
                   const char* command) {
    if (CliResolvePath(session->current, input, resolved)) return 1;
    CliErr("%s: %s: path too long\n", command, CliUtf8(input).c_str());
    return 0;
}

static void Notice(const std::wstring& folder, int end, int operation) {
    if (cliPlugin.FsStatusInfoW == NULL) return;
    std::wstring copy = folder;
    cliPlugin.FsStatusInfoW(&copy[0], end, operation);
}

// Lists a folder whole. Returns ExitOk (also for an empty folder) or the
// listing's exit code.
static int ListFolder(const std::wstring& path, std::vector<WIN32_FIND_DATAW>* entries) {
    entries->clear();
    if (!NEED(FsFindFirstW) || !NEED(FsFindNextW) || !NEED(FsFindClose)) return ExitNoPlugin;
    std::wstring copy = path;
    WIN32_FIND_DATAW data;
    memset(&data, 0, sizeof data);
    SetLastError(0);
    HANDLE handle = cliPlugin.FsFindFirstW(&copy[0], &data);
    if (handle == INVALID_HANDLE_VALUE) return CliExitFromListing(0, GetLastError());
    do {
        data.cFileName[MAX_PATH - 1] = 0;
        entries->push_back(data);
        memset(&data, 0, sizeof data);
    } while (cliPlugin.FsFindNextW(handle, &data));
    cliPlugin.FsFindClose(handle);
    return ExitOk;
}

static std::string FormatTime(const FILETIME& time) {
    if (time.dwHighDateTime == 0xFFFFFFFF && (time.dwLowDateTime == 0xFFFFFFFE || time.dwLowDateTime == 0xFFFFFFFF)) {
        return "-";
    }
    SYSTEMTIME utc, local;
    if (!FileTimeToSystemTime(&time, &utc) || !SystemTimeToTzSpecificLocalTime(NULL, &utc, &local)) return "-";
    char text[32];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", (unsigned)local.wYear, (unsigned)local.wMonth,
             (unsigned)local.wDay, (unsigned)local.wHour, (unsigned)local.wMinute, (unsigned)local.wSecond);
    return text;
}

static void PrintEntries(const std::vector<WIN32_FIND_DATAW>& entries) {
    for (const WIN32_FIND_DATAW& entry : entries) {
        const char* kind = (entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) ? "dir" : "file";
        unsigned long long size = ((unsigned long long)entry.nFileSizeHigh << 32) | entry.nFileSizeLow;
        CliOut("%-4s %14llu  %-19s  %s\n", kind, size, FormatTime(entry.ftLastWriteTime).c_str(),
               CliUtf8(entry.cFileName).c_str());
    }
}

// Nonzero when a resolved path names a folder: the root, a phone, or an entry
// that the listing of its parent shows as a folder.
static int IsRemoteFolder(const std::wstring& resolved) {
    if (CliDepth(resolved) <= 1) return 1;
    std::vector<WIN32_FIND_DATAW> entries;
    if (ListFolder(CliParentPath(resolved), &entries) != ExitOk) return 0;
    std::wstring name = CliBaseName(resolved);
    for (const WIN32_FIND_DATAW& entry : entries) {
        if ((entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) && name == entry.cFileName) return 1;
    }
    return 0;
}

static int FullLocalPath(const std::wstring& input, std::wstring* full) {
    wchar_t buffer[CliPathSize];
    DWORD n = GetFullPathNameW(input.c_str(), CliPathSize, buffer, NULL);
    if (n == 0 || n >= CliPathSize) return 0;
    full->assign(buffer, n);
    return 1;
}

static int IsLocalFolder(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

static std::wstring JoinLocal(const std::wstring& folder, const std::wstring& name) {
    if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + name;
    return folder + L"\\" + name;
}

int CliLocalTarget(const std::wstring& typed, const std::wstring& name, std::wstring* target) {
    std::wstring full;
    if (!FullLocalPath(typed.empty() ? name : typed, &full)) return 0;
    if (!typed.empty() && (CliNamesFolder(typed) || IsLocalFolder(full))) full = JoinLocal(full, name);
    if (full.size() >= CliPathSize) return 0;
    *target = full;
    return 1;
}

static int FitsHost(const std::wstring& path, const char* command) {
    if (path.size() < CliPathSize) return 1;
    CliErr("%s: path too long\n", command);
    return 0;
}

static void HintShallow(const std::wstring& path, int code) {
    if (code != ExitOk && CliDepth(path) < 3) {
        CliErr("  (changes are made only inside a folder below a phone's top level)\n");
    }
}

static int RunList(CliSession* session, const std::vector<std::wstring>& operands, int overwrite) {
    std::wstring path = session->current;
    if (!operands.empty() && !Resolve(session, operands[0], &path, "ls")) return ExitUsage;
    std::vector<WIN32_FIND_DATAW> entries;
    int code = ListFolder(path, &entries);
    if (code != ExitOk) return Report("ls", path, code);
    PrintEntries(entries);
    return ExitOk;
}

static int RunChangeFolder(CliSession* session, const std::vector<std::wstring>& operands, int overwrite) {
    std::wstring path = L"\\";
    if (!operands.empty() && !Resolve(session, operands[0], &path, "cd")) return ExitUsage;
    if (CliDepth(path) > 0) {
        // Entering a folder lists it, as the host does; that is also where the
        // plug-in asks for a pairing code.
        std::vector<WIN32_FIND_DATAW> entries;
        int code = ListFolder(path, &entries);
        if (code != ExitOk) return Report("cd", path, code);
    }
    session->current = path;
    return ExitOk;
}

static int RunGet(CliSession* session, const std::vector<std::wstring>& operands, int overwrite) {
    if (!NEED(FsGetFileW)) return ExitNoPlugin;
    std::wstring remote;
    if (!Resolve(session, operands[0], &remote, "get")) return ExitUsage;
    std::wstring name = CliBaseName(remote);
    if (CliDepth(remote) == 0 || name.empty()) {
        CliErr("get: name a file on a phone\n");
        return ExitUsage;
    }
    std::wstring local;
    if (!CliLocalTarget(operands.size() > 1 ? operands[1] : std::wstring(), name, &local)) {
        CliErr("get: unusable local path\n");
        return ExitUsage;
    }
    RemoteInfo info;
    memset(&info, 0, sizeof info);
    std::wstring folder = CliParentPath(remote);
    Notice(folder, 0, OpDownload);
    CliBeginTransfer(1);
    int result = cliPlugin.FsGetFileW(&remote[0], &local[0], overwrite ? CopyOverwrite : 0, &info);
    CliEndTransfer();
    Notice(folder, 1, OpDownload);
    return Report("get", remote, CliExitFromFileResult(result));
}

static int RunPut(CliSession* session, const std::vector<std::wstring>& operands, int overwrite) {
    if (!NEED(FsPutFileW)) return ExitNoPlugin;
    std::wstring local;
    if (!FullLocalPath(operands[0], &local)) {
        CliErr("put: unusable local path\n");
        return ExitUsage;
    }
    std::wstring name = CliBaseName(local);
    if (name.empty()) {
        CliErr("put: name a local file\n");
        return ExitUsage;
    }
    std::wstring remote;
    if (operands.size() < 2) {
        remote = CliJoin(session->current, name);
    } else {
        if (!Resolve(session, operands[1], &remote, "put")) return ExitUsage;
        if (CliNamesFolder(operands[1]) || IsRemoteFolder(remote)) remote = CliJoin(remote, name);
    }
    if (!FitsHost(remote, "put")) return ExitUsage;
    std::wstring folder = CliParentPath(remote);
    Notice(folder, 0, OpUpload);
    CliBeginTransfer(1);
    int result = cliPlugin.FsPutFileW(&local[0], &remote[0], overwrite ? CopyOverwrite : 0);
    CliEndTransfer();
    Notice(folder, 1, OpUpload);
    int code = Report("put", remote, CliExitFromFileResult(result));
    if (code == ExitWriteError) HintShallow(remote, code);
    return code;
}

// rm, rmdir and mkdir: one path, a yes or no from the plug-in.
static int RunOnePath(CliSession* session, const std::wstring& operand, const char* command, int operation,
                      decltype(&FsDeleteFileW) function) {
    std::wstring path;
    if (!Resolve(session, operand, &path, command)) return ExitUsage;
    if (CliDepth(path) == 0) {
        CliErr("%s: the root cannot be changed\n", command);
        return ExitUsage;
    }
    std::wstring folder = CliParentPath(path);
    Notice(folder, 0, operation);
    BOOL confirmed = function(&path[0]);
    Notice(folder, 1, operation);
    int code = Report(command, path, CliExitFromBool(confirmed));
    HintShallow(path, code);
    return code;
}

static int RunDelete(CliSession* session, const std::vector<std::wstring>& operands, int overwrite) {
    if (!NEED(FsDeleteFileW)) return ExitNoPlugin;
    return RunOnePath(session, operands[0], "rm", OpDelete, cliPlugin.FsDeleteFileW);
}

static int RunRemoveFolder(CliSession* session, const std::vector<std::wstring>& operands, int overwrite) {
    if (!NEED(FsRemoveDirW)) return ExitNoPlugin;
    return RunOnePath(session, operands[0], "rmdir", OpDelete, cliPlugin.FsRemoveDirW);
}

static int RunMakeFolder(CliSession* session, const std::vector<std::wstring>& operands, int overwrite) {
    if (!NEED(FsMkDirW)) return ExitNoPlugin;
    return RunOnePath(session, operands[0], "mkdir", OpMakeDir, cliPlugin.FsMkDirW);
}

static int RunRenameOrCopy(CliSession* session, const std::vector<std::wstring>& operands, int overwrite, int move) {
    const char* command = move ? "mv" : "cp";
    if (!NEED(FsRenMovFileW)) return ExitNoPlugin;
    std::wstring from, to;
    if (!Resolve(session, operands[0], &from, command) || !Resolve(session, operands[1], &to, command)) {
        return ExitUsage;
    }
    if (CliDepth(from) == 0) {
        CliErr("%s: the root cannot be changed\n", command);
        return ExitUsage;
    }
    // Into an existing folder, the item keeps its name.
    if (CliNamesFolder(operands[1]) || IsRemoteFolder(to)) to = CliJoin(to, CliBaseName(from));
    if (!FitsHost(to, command)) return ExitUsage;
    RemoteInfo info;
    memset(&info, 0, sizeof info);
    std::wstring folder = CliParentPath(from);
    Notice(folder, 0, move ? OpMove : OpCopy);
    CliBeginTransfer(0);
    int result = cliPlugin.FsRenMovFileW(&from[0], &to[0], move ? TRUE : FALSE, overwrite ? TRUE : FALSE, &info);
    CliEndTransfer();
    Notice(folder, 1, move ? OpMove : OpCopy);
    int code = Report(command, from, CliExitFromFileResult(result));
    if (code == ExitNotSupported) HintShallow(CliDepth(from) < 3 ? from : to, code);
    return code;
}

static int RunMove(CliSession* session, const std::vector<std::wstring>& operands, int overwrite) {
    return RunRenameOrCopy(session, operands, overwrite, 1);
}

static int RunCopy(CliSession* session, const std::vector<std::wstring>& operands, int overwrite) {
    return RunRenameOrCopy(session, operands, overwrite, 0);
}

static int RunOpen(CliSession* session, const std::vector<std::wstring>& operands, int overwrite) {
    if (!NEED(FsExecuteFileW)) return ExitNoPlugin;
    std::wstring path;
    if (!Resolve(session, operands[0], &path, "open")) return ExitUsage;
    // The plug-in may write a new path of up to 259 characters into the buffer.
    wchar_t buffer[CliPathSize];
    memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    wchar_t verb[] = L"open";
    int result = cliPlugin.FsExecuteFileW(NULL, buffer, verb);
    buffer[CliPathSize - 1] = 0;
    if (result == ExecOpenPath) {
        // Taken as written: a phone's name is not to be read as "." or "..".
        std::wstring opened = buffer[0] == L'\\' ? std::wstring(buffer) : L"\\" + std::wstring(buffer);
        std::vector<WIN32_FIND_DATAW> entries;
        int code = ListFolder(opened, &entries);
        if (code != ExitOk) return Report("open", opened, code);
        session->current = opened;
        CliErr("now in %s\n", CliUtf8(opened).c_str());
        PrintEntries(entries);
        return ExitOk;
    }
    CliCallbackCounts counts = CliCounts();
    int code = CliExitFromExecute(result, counts.promptsCancelled, counts.messagesShown);
    if (result == ExecNotHandled) {
        CliErr("open: %s: the plug-in leaves this entry to the host (cd opens folders, get fetches files)\n",
               CliUtf8(path).c_str());
        return code;
    }
    return Report("open", path, code);
}

static int RunHelp(CliSession* session, const std::vector<std::wstring>& operands, int overwrite) {
    CliPrintHelp();
    return ExitOk;
}

static int RunExit(CliSession* session, const std::vector<std::wstring>& operands, int overwrite) {
    session->quit = 1;
    return ExitOk;
}

static const CliCommand commands[] = {
    {"ls", 0, 1, "ls [path]", "list a folder: kind, size, time, name", RunList},
    {"cd", 0, 1, "cd [path]", "go to a folder (the root without a path)", RunChangeFolder},
    {"get", 1, 2, "get remote [local]", "copy a file from a phone (into the current local folder)", RunGet},
    {"put", 1, 2, "put local [remote]", "copy a local file to a phone (into the current folder)", RunPut},
    {"rm", 1, 1, "rm path", "delete a file", RunDelete},
    {"rmdir", 1, 1, "rmdir path", "delete a folder", RunRemoveFolder},
    {"mkdir", 1, 1, "mkdir path", "make a folder", RunMakeFolder},
    {"mv", 2, 2, "mv old new", "rename or move within one phone", RunMove},
    {"cp", 2, 2, "cp old new", "copy within one phone", RunCopy},
    {"open", 1, 1, "open path", "open an entry as the host does (\"Add phone by address\")", RunOpen},
    {"help", 0, 0, "help", "show this text", RunHelp},
    {"exit", 0, 0, "exit", "leave the shell", RunExit},
};

const CliCommand* CliFindCommand(const std::wstring& name) {
    for (const CliCommand& command : commands) {
        if (CliWide(command.name) == name) return &command;
    }
    return NULL;
}

int CliCheckCommand(const std::vector<std::wstring>& words, std::wstring* error) {
    if (words.empty()) {
        *error = L"no command given";
        return ExitUsage;
    }
    const CliCommand* command = CliFindCommand(words[0]);
    if (command == NULL) {
        *error = L"unknown command " + words[0];
        return ExitUsage;
    }
    int operands = (int)words.size() - 1;
    if (operands < command->minOperands || operands > command->maxOperands) {
        *error = L"usage: " + CliWide(command->usage);
        return ExitUsage;
    }
    return ExitOk;
}

int CliRunCommand(CliSession* session, const CliOptions& options) {
    std::wstring error;
    if (CliCheckCommand(options.words, &error) != ExitOk) {
        CliErr("vantrel-cli: %s (try help)\n", CliUtf8(error).c_str());
        return ExitUsage;
    }
    const CliCommand* command = CliFindCommand(options.words[0]);
    std::vector<std::wstring> operands(options.words.begin() + 1, options.words.end());
    CliResetCounts();
    return command->run(session, operands, session->overwrite || options.overwrite);
}

void CliPrintHelp(void) {
    CliOut("vantrel-cli: browse phones through the Vantrel plug-in\n\n"
           "usage: vantrel-cli [options] [command [operands]]\n"
           "  Without a command it reads commands line by line; with one it runs it\n"
           "  and exits.\n\n"
           "commands:\n");
    for (const CliCommand& command : commands) CliOut("  %-20s %s\n", command.usage, command.summary);
    CliOut("\npaths: \\ is the root (the phones); components are separated by \\ (or /);\n"
           "  relative paths start at the current folder; .. goes up; quote names with\n"
           "  blanks: \"\\Pixel 7\\DCIM\". Local paths are ordinary Windows paths.\n\n"
           "options:\n"
           "  --dll PATH     load this vantrel.dll instead of the one beside the program\n"
           "  --answer TEXT  answer the next question of the plug-in (pairing code,\n"
           "                 address); repeatable, used in order. When none is left and\n"
           "                 the input is not a console, questions are cancelled.\n"
           "  --overwrite    get, put, mv and cp replace an existing target\n"
           "  --             later words are names, not options\n\n"
           "Ctrl-C during a transfer cancels it; at other times it ends the program.\n"
           "The shell ends with the exit code of its last command.\n\n"
           "exit codes:\n%s",
           CliExitCodeTable());
}
