/*
 * Runs one command of the command-line host against a session. CliRunCommand checks the words
 * against the commands table, merges the line's options with the session's, resets the callback
 * counts and calls the handler from the table. Handlers resolve remote paths against
 * session->current, then call the plug-in's exports through cliPlugin or hand over to CliDownload
 * and CliUpload. They share session->listings, which must be updated or forgotten after each
 * change on a phone, because later commands decide from it what is a folder. A handler's result is
 * an exit code.
 */
#include "cli_commands.h"

#include "cli_console.h"
#include "cli_host.h"
#include "cli_local.h"
#include "cli_result.h"
#include "cli_transfer.h"

// The NEED macro passes the member name as text too, so the message names the export. Handlers
// test this before they call through the pointer, which may be NULL.
static int Need(const void* function, const char* name) {
    if (function != NULL) return 1;
    CliErr("vantrel-cli: the plug-in has no export %s\n", name);
    return 0;
}
#define NEED(name) Need((const void*)cliPlugin.name, #name)

// Hands the code back unchanged, so a caller can report and return in one statement, and prints
// nothing on success.
static int Report(const char* command, const std::wstring& what, int code) {
    // A missing export has been named already.
    if (code != ExitOk && code != ExitNoPlugin) CliErr("%s: %s: %s\n", command, CliUtf8(what).c_str(), CliExitText(code));
    return code;
}

// Prints the message itself; callers just return ExitUsage. A failure means the joined path is too
// long, since CliResolvePath accepts anything else.
static int Resolve(const CliSession* session, const std::wstring& input, std::wstring* resolved,
                   const char* command) {
    if (CliResolvePath(session->current, input, resolved)) return 1;
    CliErr("%s: %s: path too long\n", command, CliUtf8(input).c_str());
    return 0;
}

static std::string FormatTime(const FILETIME& time) {
    // These two values mean that no time is known. RunMakeFolder stores the first of them for a
    // folder it has just made.
    if (time.dwHighDateTime == 0xFFFFFFFF && (time.dwLowDateTime == 0xFFFFFFFE || time.dwLowDateTime == 0xFFFFFFFF)) {
        return "-";
    }
    SYSTEMTIME utc, local;
    // The file time is in UTC and is shown in the local time zone. A value that cannot be
    // converted prints as "-" too.
    if (!FileTimeToSystemTime(&time, &utc) || !SystemTimeToTzSpecificLocalTime(NULL, &utc, &local)) return "-";
    char text[32];
    snprintf(text, sizeof text, "%04u-%02u-%02u %02u:%02u:%02u", (unsigned)local.wYear, (unsigned)local.wMonth,
             (unsigned)local.wDay, (unsigned)local.wHour, (unsigned)local.wMinute, (unsigned)local.wSecond);
    return text;
}

// The width of 19 is the length of a full "2024-01-31 12:00:00", so names stay in one column when
// the time is just "-".
static void PrintEntry(int folder, unsigned long long size, const FILETIME& time, const std::wstring& name) {
    CliOut("%-4s %14llu  %-19s  %s\n", folder ? "dir" : "file", size, FormatTime(time).c_str(), CliUtf8(name).c_str());
}

// An empty pattern means no filter, not a pattern that matches nothing.
static void PrintEntries(const std::vector<CliEntry>& entries, const std::wstring& pattern) {
    for (const CliEntry& entry : entries) {
        if (pattern.empty() || CliMatchWildcard(pattern, entry.name)) PrintEntry(entry.folder, entry.size, entry.time, entry.name);
    }
}

// Nonzero when a resolved path names a folder: the root, a phone, the
// current folder, a folder whose entries are known, or an entry that the
// listing of its parent (known, or listed once) shows as a folder.
static int IsRemoteFolder(CliSession* session, const std::wstring& resolved) {
    // These tests need no listing, so they come before the lookup below, which may have to ask the
    // phone.
    if (CliDepth(resolved) <= 1 || resolved == session->current || CliKnowsFolder(&session->listings, resolved)) return 1;
    int code;
    const std::vector<CliEntry>* entries = CliKnownEntries(&session->listings, CliParentPath(resolved), &code);
    const CliEntry* found = entries ? CliFindEntry(*entries, CliBaseName(resolved)) : NULL;
    // A parent that could not be listed leaves found at NULL, so an unknown path counts as not a
    // folder and the code from the listing is dropped.
    return found != NULL && found->folder;
}

// Works out where a file called name goes. With nothing typed, name itself is the path. If
// "C:\Photos" is typed and is a folder, "a.jpg" goes to "C:\Photos\a.jpg"; if no such folder
// exists, "C:\Photos" becomes the file's new name.
int CliLocalTarget(const std::wstring& typed, const std::wstring& name, std::wstring* target) {
    std::wstring full;
    if (!CliFullLocalPath(typed.empty() ? name : typed, &full)) return 0;
    if (!typed.empty() && (CliNamesFolder(typed) || CliIsLocalFolder(full))) full = CliJoinLocal(full, name);
    // Checked after the join, because the added name can make the path too long or unusable.
    // *target is set only on success.
    if (full.size() >= CliPathSize || !CliIsSafeLocalPath(full)) return 0;
    *target = full;
    return 1;
}

// CliResolvePath has already limited what was typed, but a CliJoin afterwards can push a path past
// the limit again.
static int FitsHost(const std::wstring& path, const char* command) {
    if (path.size() < CliPathSize) return 1;
    CliErr("%s: path too long\n", command);
    return 0;
}

// Explains a failure near the top of the tree. "\Pixel 7\DCIM" has depth 2 and gets the hint,
// "\Pixel 7\DCIM\a.jpg" has depth 3 and does not.
static void HintShallow(const std::wstring& path, int code) {
    if (code != ExitOk && CliDepth(path) < 3) {
        CliErr("  (changes are made only inside a folder below a phone's top level)\n");
    }
}

static int RunList(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    std::wstring path = session->current;
    if (!operands.empty() && !Resolve(session, operands[0], &path, "ls")) return ExitUsage;
    std::wstring pattern;
    // Splits the filter off the folder: "ls *.jpg" in "\Pixel 7\DCIM" resolves to "\Pixel
    // 7\DCIM\*.jpg", which becomes the folder "\Pixel 7\DCIM" and the pattern "*.jpg". A wildcard
    // in an earlier component is left in the path.
    if (CliHasWildcard(CliBaseName(path))) {
        pattern = CliBaseName(path);
        path = CliParentPath(path);
    }
    int code;
    // Asks for a fresh listing where other commands accept a known one, so ls is also the way to
    // bring the cached entries up to date.
    const std::vector<CliEntry>* entries = CliFreshEntries(&session->listings, path, &code);
    if (entries == NULL) return Report("ls", path, code);
    PrintEntries(*entries, pattern);
    return ExitOk;
}

static int RunChangeFolder(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    std::wstring path = L"\\";
    if (!operands.empty() && !Resolve(session, operands[0], &path, "cd")) return ExitUsage;
    // Entering a folder lists it, as the host does; that is also where the
    // plug-in asks for a pairing code. A folder whose entries are known (just
    // listed), or that the known listing of its folder shows as a folder
    // below a phone (so the phone is paired), is entered without a listing.
    int known = CliDepth(path) == 0 || CliKnowsFolder(&session->listings, path);
    if (!known && CliDepth(path) >= 2 && CliKnowsFolder(&session->listings, CliParentPath(path))) {
        // Reads listings.last directly, which relies on CliKnowsFolder having just accepted the
        // parent folder. Without that test these entries could belong to another folder.
        const CliEntry* found = CliFindEntry(session->listings.last.entries, CliBaseName(path));
        known = found != NULL && found->folder;
    }
    if (!known) {
        int code;
        if (CliFreshEntries(&session->listings, path, &code) == NULL) return Report("cd", path, code);
    }
    // Reached only once the folder is known or has been listed, so a failed cd leaves the session
    // where it was.
    session->current = path;
    return ExitOk;
}

// Has parameters it does not use because the commands table calls its handlers through one
// signature.
static int RunPrintFolder(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    CliOut("%s\n", CliUtf8(session->current).c_str());
    return ExitOk;
}

static int RunLocalPrintFolder(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    CliOut("%s\n", CliUtf8(CliLocalCurrent()).c_str());
    return ExitOk;
}

static int RunLocalChangeFolder(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    std::wstring full;
    // operands[0] exists because the table demands exactly one operand for lcd.
    if (!CliFullLocalPath(operands[0], &full) || !CliIsSafeLocalPath(full)) {
        CliErr("lcd: %s: unusable local path\n", CliUtf8(operands[0]).c_str());
        return ExitUsage;
    }
    // Changes the current directory of the process itself; the session holds no local folder of
    // its own. The call can still fail for a folder that exists, for instance when access is
    // denied, and that gets the same message.
    if (!CliIsLocalFolder(full) || !SetCurrentDirectoryW(full.c_str())) {
        CliErr("lcd: %s: not a local folder\n", CliUtf8(full).c_str());
        return ExitNotFound;
    }
    return ExitOk;
}

static int RunLocalList(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    std::wstring typed = operands.empty() ? L"." : operands[0];
    std::wstring full;
    if (!CliFullLocalPath(typed, &full) || !CliIsSafeLocalPath(full)) {
        CliErr("lls: %s: unusable local path\n", CliUtf8(typed).c_str());
        return ExitUsage;
    }
    std::wstring pattern;
    if (CliHasWildcard(CliBaseName(full))) {
        pattern = CliBaseName(full);
        // Keeps the backslash before the pattern: "C:\*.jpg" leaves "C:\", whereas "C:" alone
        // would mean the current folder of that drive.
        full = full.substr(0, full.size() - pattern.size());
    }
    std::vector<CliLocalEntry> entries;
    if (!CliListLocal(full, &entries)) {
        CliErr("lls: %s: not a local folder\n", CliUtf8(full).c_str());
        return ExitListFailed;
    }
    for (const CliLocalEntry& entry : entries) {
        if (pattern.empty() || CliMatchWildcard(pattern, entry.name)) PrintEntry(entry.folder, entry.size, entry.time, entry.name);
    }
    return ExitOk;
}

// get src... [local]: with two or more operands the last is the local target.
static int RunGet(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    // "get a b c" has the sources a and b and the target c. With a single operand nothing is cut
    // off and the target stays empty. The table's minimum of one operand keeps the range valid.
    std::vector<std::wstring> sources(operands.begin(), operands.end() - (operands.size() > 1 ? 1 : 0));
    // The 0 before the command name leaves the sources in place; RunMove passes 1 there.
    return CliDownload(session, sources, operands.size() > 1 ? operands.back() : std::wstring(), flags, 0, "get");
}

// Unlike get, the last operand is a source as well, and the empty target means the local current
// folder.
static int RunMultiGet(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    return CliDownload(session, operands, std::wstring(), flags, 0, "mget");
}

static int RunPut(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    // Same split as in RunGet, with the last of several operands as the remote target.
    std::vector<std::wstring> sources(operands.begin(), operands.end() - (operands.size() > 1 ? 1 : 0));
    return CliUpload(session, sources, operands.size() > 1 ? operands.back() : std::wstring(), flags, 0, "put");
}

static int RunMultiPut(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    // All operands are sources here, so a remote folder cannot be named; the empty target stands
    // for the session's current folder.
    return CliUpload(session, operands, std::wstring(), flags, 0, "mput");
}

// Deletes one entry of a known kind, with the notices around it.
static int DeleteEntry(CliSession* session, const std::wstring& path, int folder, const char* command) {
    std::wstring parent = CliParentPath(path);
    // The exports take a writable buffer, so they get a copy, and path stays intact for the cache
    // update and the messages below.
    std::wstring copy = path;
    // The notices come in pairs, 0 before and 1 after the operation. The second is sent whether or
    // not the deletion worked, so no return may be put between them.
    CliNotice(parent, 0, OpDelete);
    BOOL confirmed = folder ? cliPlugin.FsRemoveDirW(&copy[0]) : cliPlugin.FsDeleteFileW(&copy[0]);
    CliNotice(parent, 1, OpDelete);
    int code = CliExitFromBool(confirmed);
    // The cache changes only after a confirmed deletion. A deleted folder's own listing has to go
    // too, or RunChangeFolder would still enter it as a known folder.
    if (code == ExitOk) {
        CliCacheRemove(&session->listings, parent, CliBaseName(path));
        if (folder) CliCacheForget(&session->listings, path);
    }
    Report(command, path, code);
    HintShallow(path, code);
    return code;
}

// The entries a typed path names, with their kind from the listing of their
// folder (known, or listed once): the path itself, or every match of a
// wildcard. Returns ExitOk or why nothing could be named.
static int NamedEntries(CliSession* session, const std::wstring& typed, const char* command,
                        std::vector<std::wstring>* paths, std::vector<int>* folders) {
    std::wstring path;
    if (!Resolve(session, typed, &path, command)) return ExitUsage;
    if (CliDepth(path) == 0) {
        CliErr("%s: the root cannot be changed\n", command);
        return ExitUsage;
    }
    std::wstring folder = CliParentPath(path), name = CliBaseName(path);
    if (CliDepth(path) < 3 && !CliHasWildcard(name)) {
        // The plug-in refuses these before contacting the phone: no listing
        // is needed to tell a file from a folder.
        paths->push_back(path);
        // With no listing to consult, the kind follows from the command: rmdir takes the path for
        // a folder, rm for a file, so rm asks no folder question here.
        folders->push_back(strcmp(command, "rmdir") == 0);
        return ExitOk;
    }
    int code;
    const std::vector<CliEntry>* entries = CliKnownEntries(&session->listings, folder, &code);
    if (entries == NULL) return Report(command, folder, code);
    size_t before = paths->size();
    for (const CliEntry& entry : *entries) {
        // A plain name must match exactly, while a wildcard ignores letter case: "img1.jpg" does
        // not name "IMG1.JPG", but "img*.jpg" does.
        if (CliHasWildcard(name) ? CliMatchWildcard(name, entry.name) : entry.name == name) {
            // Copies the names out of the listing. DeleteEntry removes entries from that listing
            // while RunDelete is still working through the paths.
            paths->push_back(CliJoin(folder, entry.name));
            folders->push_back(entry.folder);
        }
    }
    // Compared with the size on entry because the function appends to the caller's vectors.
    if (paths->size() == before) return Report(command, path, ExitNotFound);
    return ExitOk;
}

// rm path...: files at once; a folder (which the phone deletes with
// everything in it) only with -r, or after a yes on a console.
static int RunDelete(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    // Both exports are required up front, since the operands may turn out to name files and
    // folders alike and nothing should be deleted before a missing one is noticed.
    if (!NEED(FsDeleteFileW) || !NEED(FsRemoveDirW)) return ExitNoPlugin;
    // Holds the first failure. Later operands are still worked on, and a later success does not
    // hide it.
    int result = ExitOk;
    for (const std::wstring& typed : operands) {
        std::vector<std::wstring> paths;
        std::vector<int> folders;
        // On failure paths stays empty, so the loop below does nothing and the next operand
        // follows.
        int code = NamedEntries(session, typed, "rm", &paths, &folders);
        if (code != ExitOk && result == ExitOk) result = code;
        for (size_t i = 0; i < paths.size(); i++) {
            if (folders[i] && !flags.recursive) {
                if (!CliIsInteractive()) {
                    CliErr("rm: %s is a folder: give -r to delete it and everything in it\n", CliUtf8(paths[i]).c_str());
                    if (result == ExitOk) result = ExitUsage;
                    continue;
                }
                std::string question = "rm: delete folder " + CliUtf8(paths[i]) + " and everything in it? [y/N]";
                // Any other letter keeps the folder. The command then goes on with the next entry
                // but ends as aborted, unless an earlier failure already set the result.
                if (CliAskLetter(question.c_str()) != L'y') {
                    CliErr("rm: %s kept\n", CliUtf8(paths[i]).c_str());
                    if (result == ExitOk) result = ExitAborted;
                    continue;
                }
            }
            code = DeleteEntry(session, paths[i], folders[i], "rm");
            if (code != ExitOk && result == ExitOk) result = code;
        }
    }
    return result;
}

// rmdir path: says first that the phone deletes the folder whole.
static int RunRemoveFolder(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    if (!NEED(FsRemoveDirW)) return ExitNoPlugin;
    std::vector<std::wstring> paths;
    std::vector<int> folders;
    int code = NamedEntries(session, operands[0], "rmdir", &paths, &folders);
    if (code != ExitOk) return code;
    // A wildcard is accepted as long as it names one entry. The size is tested first, and the kind
    // then comes from the listing or, near the top of the tree, from the command name.
    if (paths.size() != 1 || !folders[0]) {
        CliErr("rmdir: %s: not one folder (rm deletes files)\n", CliUtf8(operands[0]).c_str());
        return ExitUsage;
    }
    CliErr("rmdir: deleting folder %s and everything in it\n", CliUtf8(paths[0]).c_str());
    return DeleteEntry(session, paths[0], 1, "rmdir");
}

static int RunMakeFolder(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    if (!NEED(FsMkDirW)) return ExitNoPlugin;
    std::wstring path;
    if (!Resolve(session, operands[0], &path, "mkdir")) return ExitUsage;
    if (CliDepth(path) == 0) {
        CliErr("mkdir: the root cannot be changed\n");
        return ExitUsage;
    }
    std::wstring folder = CliParentPath(path);
    CliNotice(folder, 0, OpMakeDir);
    BOOL confirmed = cliPlugin.FsMkDirW(&path[0]);
    CliNotice(folder, 1, OpMakeDir);
    int code = Report("mkdir", path, CliExitFromBool(confirmed));
    // Enters the new folder into its parent's listing, so that a following cd can recognize it
    // without asking the phone. The size is 0 and the time is the value that FormatTime prints as
    // "-".
    if (code == ExitOk) {
        CliEntry entry;
        entry.name = CliBaseName(path);
        entry.folder = 1;
        entry.size = 0;
        entry.time.dwHighDateTime = 0xFFFFFFFF;
        entry.time.dwLowDateTime = 0xFFFFFFFE;
        CliCacheAdd(&session->listings, folder, entry);
    }
    HintShallow(path, code);
    return code;
}

// A local operand of mv -r is written with its drive ("C:\Photos", "C:x").
static int IsDriveForm(const std::wstring& typed) {
    // A relative local path such as "photos\a" fails this test and is taken as a remote path.
    return typed.size() >= 2 && typed[1] == L':' && ((typed[0] >= L'A' && typed[0] <= L'Z') || (typed[0] >= L'a' && typed[0] <= L'z'));
}

static int RunRenameOrCopy(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags, int move) {
    const char* command = move ? "mv" : "cp";
    if (!NEED(FsRenMovFileW)) return ExitNoPlugin;
    std::wstring from, to;
    // Both operands are resolved as remote paths; RunMove has sent those with a drive elsewhere
    // before it calls this.
    if (!Resolve(session, operands[0], &from, command) || !Resolve(session, operands[1], &to, command)) {
        return ExitUsage;
    }
    if (CliDepth(from) == 0) {
        CliErr("%s: the root cannot be changed\n", command);
        return ExitUsage;
    }
    // Into an existing folder, the item keeps its name.
    if (CliNamesFolder(operands[1]) || IsRemoteFolder(session, to)) to = CliJoin(to, CliBaseName(from));
    // Must follow the join above, which may have lengthened to: "mv a.jpg \Pixel 7\Music" gives
    // "\Pixel 7\Music\a.jpg" when Music is a folder.
    if (!FitsHost(to, command)) return ExitUsage;
    RemoteInfo info;
    // The plug-in receives a cleared structure, as the size and time of the source are not looked
    // up here.
    memset(&info, 0, sizeof info);
    std::wstring folder = CliParentPath(from);
    CliNotice(folder, 0, move ? OpMove : OpCopy);
    // The begin and end calls enclose just the plug-in call and must stay paired. The notices in
    // turn enclose both.
    CliBeginTransfer(0);
    int result = cliPlugin.FsRenMovFileW(&from[0], &to[0], move ? TRUE : FALSE, flags.overwrite ? TRUE : FALSE, &info);
    CliEndTransfer();
    CliNotice(folder, 1, move ? OpMove : OpCopy);
    // Both listings are dropped whatever the result, so the next command that needs them asks the
    // phone again. That is simpler than editing two listings in place, as DeleteEntry does with
    // one.
    CliCacheForget(&session->listings, folder);
    CliCacheForget(&session->listings, CliParentPath(to));
    int code = Report(command, from, CliExitFromFileResult(result));
    // Picks the path that is too close to the root. If from is deep enough, to is passed, and
    // HintShallow stays silent when that is deep enough as well.
    if (code == ExitNotSupported) HintShallow(CliDepth(from) < 3 ? from : to, code);
    return code;
}

// mv old new renames or moves within one phone (the phone moves a folder
// whole). mv -r with one operand on the PC (written with its drive) moves a
// tree between the PC and a phone: each file is copied, and its source
// deleted only after the copy succeeded.
static int RunMove(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    int fromLocal = IsDriveForm(operands[0]), toLocal = IsDriveForm(operands[1]);
    if (fromLocal && toLocal) {
        CliErr("mv: both paths are local (a local path is written with its drive, C:\\...)\n");
        return ExitUsage;
    }
    if ((fromLocal || toLocal) && !flags.recursive) {
        CliErr("mv: moving between the PC and a phone needs -r\n");
        return ExitUsage;
    }
    // The transfer functions take a list of sources, so the single operand is wrapped in one.
    // Operands are passed as typed, not resolved here.
    std::vector<std::wstring> source(1, operands[0]);
    if (fromLocal) return CliUpload(session, source, operands[1], flags, 1, "mv");
    if (toLocal) return CliDownload(session, source, operands[1], flags, 1, "mv");
    return RunRenameOrCopy(session, operands, flags, 1);
}

static int RunCopy(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    return RunRenameOrCopy(session, operands, flags, 0);
}

static int RunOpen(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    if (!NEED(FsExecuteFileW)) return ExitNoPlugin;
    std::wstring path;
    if (!Resolve(session, operands[0], &path, "open")) return ExitUsage;
    // The plug-in may write a new path of up to 259 characters into the buffer.
    wchar_t buffer[CliPathSize];
    // Fits with its terminator, because CliResolvePath returns at most 2047 characters and the
    // buffer holds 2048.
    memcpy(buffer, path.c_str(), (path.size() + 1) * sizeof(wchar_t));
    // An array and not a literal, since the export takes a writable string.
    wchar_t verb[] = L"open";
    int result = cliPlugin.FsExecuteFileW(NULL, buffer, verb);
    // Ensures a terminator before the buffer is read as a string, even if the plug-in filled it to
    // the last character.
    buffer[CliPathSize - 1] = 0;
    if (result == ExecOpenPath) {
        // Taken as written: a phone's name is not to be read as "." or "..".
        std::wstring opened = buffer[0] == L'\\' ? std::wstring(buffer) : L"\\" + std::wstring(buffer);
        int code;
        const std::vector<CliEntry>* entries = CliFreshEntries(&session->listings, opened, &code);
        if (entries == NULL) return Report("open", opened, code);
        // Set only after the listing succeeded, so a folder that cannot be read does not become
        // the current one.
        session->current = opened;
        CliErr("now in %s\n", CliUtf8(opened).c_str());
        PrintEntries(*entries, std::wstring());
        return ExitOk;
    }
    // The counts were reset by CliRunCommand, so they cover this command alone. They let the exit
    // code take account of cancelled questions and shown messages, which the result value alone
    // does not tell.
    CliCallbackCounts counts = CliCounts();
    int code = CliExitFromExecute(result, counts.promptsCancelled, counts.messagesShown);
    if (result == ExecNotHandled) {
        CliErr("open: %s: the plug-in leaves this entry to the host (cd opens folders, get fetches files)\n",
               CliUtf8(path).c_str());
        return code;
    }
    return Report("open", path, code);
}

static int RunHelp(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    CliPrintHelp();
    return ExitOk;
}

static int RunExit(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags) {
    // Raises a flag and returns like any other command; nothing is ended here.
    session->quit = 1;
    return ExitOk;
}

// Each row gives the word, the least and greatest number of operands, the usage, the summary and
// the handler. Handlers index operands without testing the size, so lowering a minimum here needs
// a check in the handler: RunMakeFolder reads operands[0] and RunCopy needs two. The order of the
// rows is the order in the help text.
static const CliCommand commands[] = {
    {"ls", 0, 1, "ls [path]", "list a folder (a wildcard in the last name filters it)", RunList},
    {"cd", 0, 1, "cd [path]", "go to a folder (the root without a path)", RunChangeFolder},
    {"pwd", 0, 0, "pwd", "show the current folder", RunPrintFolder},
    {"get", 1, CliAnyCount, "get [-r] remote... [local]", "copy files (-r: folders) from a phone", RunGet},
    {"mget", 1, CliAnyCount, "mget [-r] remote...", "copy files from a phone into the local folder", RunMultiGet},
    {"put", 1, CliAnyCount, "put [-r] local... [remote]", "copy local files (-r: folders) to a phone", RunPut},
    {"mput", 1, CliAnyCount, "mput [-r] local...", "copy local files into the current folder", RunMultiPut},
    {"rm", 1, CliAnyCount, "rm [-r] path...", "delete files (-r: also folders, whole)", RunDelete},
    {"rmdir", 1, 1, "rmdir path", "delete a folder with everything in it", RunRemoveFolder},
    {"mkdir", 1, 1, "mkdir path", "make a folder", RunMakeFolder},
    {"mv", 2, 2, "mv [-r] old new", "rename or move within one phone; -r with C:\\... moves a tree to or from the PC", RunMove},
    {"cp", 2, 2, "cp old new", "copy within one phone", RunCopy},
    {"open", 1, 1, "open path", "open an entry as the host does (\"Add phone by address\")", RunOpen},
    {"lcd", 1, 1, "lcd path", "go to a local folder", RunLocalChangeFolder},
    {"lls", 0, 1, "lls [path]", "list a local folder", RunLocalList},
    {"lpwd", 0, 0, "lpwd", "show the current local folder", RunLocalPrintFolder},
    {"help", 0, 0, "help", "show this text", RunHelp},
    {"exit", 0, 0, "exit", "leave the shell", RunExit},
};

// The comparison is exact, so "LS" is not found. The result points into the static table and stays
// valid for the whole run.
const CliCommand* CliFindCommand(const std::wstring& name) {
    for (const CliCommand& command : commands) {
        if (CliWide(command.name) == name) return &command;
    }
    return NULL;
}

// Checks a command without running or printing anything; the text goes to *error and the caller
// decides what to do with it.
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
    // The first word is the command itself: "cp a b" has three words and two operands.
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
    // Cannot be NULL, because CliCheckCommand has just found the same word.
    const CliCommand* command = CliFindCommand(options.words[0]);
    std::vector<std::wstring> operands(options.words.begin() + 1, options.words.end());
    CliFlags flags;
    flags.overwrite = session->overwrite || options.overwrite;
    // Overwriting wins: if the session skips existing targets and the line says --overwrite,
    // skipExisting ends up 0. The reverse mix, overwriting in the session and --skip-existing on
    // the line, also overwrites.
    flags.skipExisting = !flags.overwrite && (session->skipExisting || options.skipExisting);
    // Taken from this line alone, unlike the two flags above, so -r has to be given with each
    // command that needs it.
    flags.recursive = options.recursive;
    // Must come before the handler runs, or a question cancelled in an earlier command would turn
    // a failure of this one into ExitAborted.
    CliResetCounts();
    int code = command->run(session, operands, flags);
    // A pairing code or address question that was cancelled ends every
    // command alike, whatever the plug-in made of the missing answer.
    if (code != ExitOk && CliCounts().promptsCancelled > 0) code = ExitAborted;
    return code;
}

void CliPrintHelp(void) {
    CliOut("vantrel-cli: browse phones through the Vantrel plug-in\n\n"
           "usage: vantrel-cli [options] [command [operands]]\n"
           "  Without a command it reads commands line by line; with one it runs it\n"
           "  and exits.\n\n"
           "commands:\n");
    // Printed from the table, so a new row shows up without a change here. The width of 27 leaves
    // room for the longest usage texts, which have 26 characters.
    for (const CliCommand& command : commands) CliOut("  %-27s %s\n", command.usage, command.summary);
    CliOut("\npaths: \\ is the root (the phones); components are separated by \\ (or /);\n"
           "  relative paths start at the current folder; .. goes up; quote names with\n"
           "  blanks: \"\\Pixel 7\\DCIM\". Local paths are ordinary Windows paths.\n"
           "  * and ? in the last name match entries (letter case aside).\n\n"
           "options:\n"
           "  --dll PATH     load this vantrel.dll instead of the one beside the program\n"
           "  --answer TEXT  answer the next question of the plug-in (pairing code,\n"
           "                 address); repeatable, used in order. When none is left and\n"
           "                 the input is not a console, questions are cancelled.\n"
           "  --overwrite    get, put, mv and cp replace an existing target\n"
           "  --skip-existing  get, put and mv keep an existing target and go on\n"
           "  -r, --recursive  get, put and mv copy folders; rm deletes folders\n"
           "  --             later words are names, not options\n\n"
           "Ctrl-C during a transfer cancels it; at other times it ends the program.\n"
           "The shell ends with the exit code of its last command.\n\n"
           "exit codes:\n%s",
           CliExitCodeTable());
}
