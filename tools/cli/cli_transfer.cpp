#include "cli_transfer.h"

#include "cli_console.h"
#include "cli_host.h"
#include "cli_listing.h"
#include "cli_local.h"
#include "cli_progress.h"
#include "cli_result.h"

// One file or folder of a copy, planned before the first byte moves so that
// progress can count files out of the total. Folders come before their
// contents (parent < own index).
struct CopyItem {
    std::wstring remote;   // host path on the phone
    std::wstring local;    // full local path
    int folder;
    unsigned long long size;
    int sizeKnown;
    int parent;            // index of the folder item holding it, -1 at the top
    int skip;              // a folder not listed or not made: its contents are not copied
    int keep;              // not moved, or holds something not moved: its source stays
    int done;              // copied, or its folder made or found
    int make;              // upload, top folder: not on the phone yet, to be made
    int created;           // upload: the phone folder was made by this copy (it is empty)
    int listed;            // upload: entries holds the phone folder's listing
    std::vector<CliEntry> entries;
};

struct CopyRun {
    CliSession* session;
    CliFlags flags;
    int move;
    int upload;
    const char* command;
    int interactive;
    int overwriteAll;
    int skipAll;
    int files;
    int skipped;
    unsigned long long bytes;
    DWORD start;
    int total;
    int index;
    int code;     // the first failure's exit code
    int stopped;  // cancelled: nothing more is copied
    std::vector<CopyItem> items;
};

static void StartRun(CopyRun* run, CliSession* session, const CliFlags& flags, int move, int upload, const char* command) {
    run->session = session;
    run->flags = flags;
    run->move = move;
    run->upload = upload;
    run->command = command;
    run->interactive = CliIsInteractive();
    run->overwriteAll = 0;
    run->skipAll = 0;
    run->files = 0;
    run->skipped = 0;
    run->bytes = 0;
    run->start = GetTickCount();
    run->total = 0;
    run->index = 0;
    run->code = ExitOk;
    run->stopped = 0;
}

static void Fail(CopyRun* run, const std::wstring& what, int code, const char* why) {
    if (run->code == ExitOk) run->code = code;
    CliErr("%s: %s: %s\n", run->command, CliUtf8(what).c_str(), why ? why : CliExitText(code));
}

// An item that was not moved keeps its folders (up to the top) as sources.
static void MarkKept(CopyRun* run, int index) {
    for (int i = index; i >= 0; i = run->items[(size_t)i].parent) run->items[(size_t)i].keep = 1;
}

static int AddItem(CopyRun* run, const std::wstring& remote, const std::wstring& local, int folder,
                   unsigned long long size, int sizeKnown, int parent) {
    CopyItem item;
    item.remote = remote;
    item.local = local;
    item.folder = folder;
    item.size = size;
    item.sizeKnown = sizeKnown;
    item.parent = parent;
    item.skip = 0;
    item.keep = 0;
    item.done = 0;
    item.make = 0;
    item.created = 0;
    item.listed = 0;
    run->items.push_back(item);
    if (!folder) run->total++;
    return (int)run->items.size() - 1;
}

// Checks the two paths an item would get. Names from the phone become local
// names only when Windows reads them as plain names.
static int PathsUsable(CopyRun* run, const std::wstring& remote, const std::wstring& local, const std::wstring& name) {
    if (remote.size() >= CliPathSize || local.size() >= CliPathSize) {
        Fail(run, remote, ExitUsage, "path too long");
        return 0;
    }
    if (!CliIsSafeLocalName(name) || !CliIsSafeLocalPath(local)) {
        Fail(run, remote, ExitWriteError, "the name cannot be a local file on Windows (a device name or a reserved character); not copied");
        return 0;
    }
    return 1;
}

static void PlanRemoteTree(CopyRun* run, int folderIndex);

// Plans the given entries of a phone folder item, and below them.
static void PlanRemoteEntries(CopyRun* run, int folderIndex, const std::vector<CliEntry>& entries) {
    std::wstring remote = run->items[(size_t)folderIndex].remote;
    std::wstring local = run->items[(size_t)folderIndex].local;
    for (const CliEntry& entry : entries) {
        std::wstring childRemote = CliJoin(remote, entry.name);
        std::wstring childLocal = CliJoinLocal(local, entry.name);
        if (!PathsUsable(run, childRemote, childLocal, entry.name)) {
            MarkKept(run, folderIndex);
            continue;
        }
        int child = AddItem(run, childRemote, childLocal, entry.folder, entry.size, 1, folderIndex);
        if (entry.folder) PlanRemoteTree(run, child);
    }
}

// Plans the contents of a phone folder, listing every folder once.
static void PlanRemoteTree(CopyRun* run, int folderIndex) {
    std::wstring remote = run->items[(size_t)folderIndex].remote;
    std::vector<CliEntry> entries;
    int code = CliListRemote(remote, &entries);
    if (code != ExitOk) {
        Fail(run, remote, code, NULL);
        MarkKept(run, folderIndex);
        return;
    }
    PlanRemoteEntries(run, folderIndex, entries);
}

// Plans the contents of a local folder.
static void PlanLocalTree(CopyRun* run, int folderIndex) {
    std::wstring remote = run->items[(size_t)folderIndex].remote;
    std::wstring local = run->items[(size_t)folderIndex].local;
    std::vector<CliLocalEntry> entries;
    if (!CliListLocal(local, &entries)) {
        Fail(run, local, ExitReadError, "cannot read the local folder");
        MarkKept(run, folderIndex);
        return;
    }
    for (const CliLocalEntry& entry : entries) {
        std::wstring childRemote = CliJoin(remote, entry.name);
        std::wstring childLocal = CliJoinLocal(local, entry.name);
        if (childRemote.size() >= CliPathSize || childLocal.size() >= CliPathSize) {
            Fail(run, childLocal, ExitUsage, "path too long");
            MarkKept(run, folderIndex);
            continue;
        }
        int child = AddItem(run, childRemote, childLocal, entry.folder, entry.size, 1, folderIndex);
        if (entry.folder) PlanLocalTree(run, child);
    }
}

// What to do with an existing target: 1 replace it, 0 keep it (skipped),
// -1 a failure (a script gave neither --overwrite nor --skip-existing).
static int ExistingTarget(CopyRun* run, const std::wstring& target) {
    if (run->flags.skipExisting || run->skipAll) return 0;
    if (run->overwriteAll) return 1;
    if (!run->interactive) return -1;
    CliEndProgressLine();
    std::string question = CliUtf8(target) + " exists. Replace it? [y]es, [n]o, [a]ll, [s]kip all:";
    for (;;) {
        switch (CliAskLetter(question.c_str())) {
        case L'y': return 1;
        case L'a': run->overwriteAll = 1; return 1;
        case L'n': return 0;
        case L's': run->skipAll = 1; return 0;
        case 0: return -1;
        default: break;
        }
    }
}

// The size of a local file; 0 (and *known 0) when it cannot be read.
static unsigned long long LocalSize(const std::wstring& path, int* known) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    *known = GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data) != 0;
    if (!*known) return 0;
    return ((unsigned long long)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

// Copies one file with the plug-in. Returns 1 when it was copied.
static int CopyFile(CopyRun* run, CopyItem* item) {
    run->index++;
    CliSetTransferFile(CliBaseName(item->remote), item->size, item->sizeKnown, run->index, run->total > 1 ? run->total : 0);
    int flags = (run->flags.overwrite || run->overwriteAll) ? CopyOverwrite : 0;
    if (run->move) flags |= CopyMove;
    for (;;) {
        std::wstring remote = item->remote, local = item->local;
        int result;
        if (run->upload) {
            result = cliPlugin.FsPutFileW(&local[0], &remote[0], flags);
        } else {
            RemoteInfo info;
            memset(&info, 0, sizeof info);
            result = cliPlugin.FsGetFileW(&remote[0], &local[0], flags, &info);
        }
        const std::wstring& target = run->upload ? item->remote : item->local;
        if (result == ResultExists && !(flags & CopyOverwrite)) {
            int choice = ExistingTarget(run, target);
            if (choice == 1) {
                flags |= CopyOverwrite;
                continue;
            }
            if (choice == 0) {
                run->skipped++;
                CliErr("%s: %s exists, kept\n", run->command, CliUtf8(target).c_str());
                return 0;
            }
            Fail(run, target, ExitExists, "exists (give --overwrite or --skip-existing)");
            return 0;
        }
        if (result == ResultAborted || CliCancelRequested()) {
            run->stopped = 1;
            if (result != ResultOk) {
                Fail(run, item->remote, ExitAborted, "cancelled");
                return 0;
            }
        }
        if (result != ResultOk) {
            int code = CliExitFromFileResult(result);
            Fail(run, item->remote, code, NULL);
            if (code == ExitWriteError && run->upload && CliDepth(item->remote) < 3) {
                CliErr("  (changes are made only inside a folder below a phone's top level)\n");
            }
            return 0;
        }
        run->files++;
        int known;
        run->bytes += item->sizeKnown ? item->size : LocalSize(item->local, &known);
        return 1;
    }
}

// Makes the local folder of a download item. Returns 1 when it exists now.
static int MakeLocalFolder(CopyRun* run, CopyItem* item) {
    if (CreateDirectoryW(item->local.c_str(), NULL) || CliIsLocalFolder(item->local)) return 1;
    Fail(run, item->local, ExitWriteError, "cannot make the local folder");
    return 0;
}

// The phone's entries of an upload folder that existed before the copy,
// listed once.
static const std::vector<CliEntry>* RemoteEntriesOf(CopyRun* run, CopyItem* folder) {
    if (!folder->listed && CliKnowsFolder(&run->session->listings, folder->remote)) {
        folder->entries = run->session->listings.last.entries;
        folder->listed = 1;
    }
    if (!folder->listed) {
        int code = CliListRemote(folder->remote, &folder->entries);
                if (code != ExitOk) {
            Fail(run, folder->remote, code, NULL);
            return NULL;
        }
        folder->listed = 1;
    }
    return &folder->entries;
}

// Makes (or finds) the phone folder of an upload item whose parent is given.
static int MakeRemoteFolder(CopyRun* run, int index) {
    CopyItem* item = &run->items[(size_t)index];
    if (item->parent >= 0 && !run->items[(size_t)item->parent].created) {
        const std::vector<CliEntry>* entries = RemoteEntriesOf(run, &run->items[(size_t)item->parent]);
        item = &run->items[(size_t)index];
        if (entries == NULL) return 0;
        const CliEntry* found = CliFindEntry(*entries, CliBaseName(item->remote));
        if (found != NULL && found->folder) return 1;
        if (found != NULL) {
            Fail(run, item->remote, ExitExists, "a file of that name exists on the phone");
            return 0;
        }
    } else if (item->parent < 0 && !item->make) {
        return 1;  // the top folder exists already (the caller looked)
    }
    std::wstring path = item->remote;
    if (cliPlugin.FsMkDirW(&path[0])) {
        item->created = 1;
        return 1;
    }
    Fail(run, item->remote, ExitFailed, "cannot make the folder on the phone");
    if (CliDepth(item->remote) < 3) CliErr("  (changes are made only inside a folder below a phone's top level)\n");
    return 0;
}

// Copies every planned item in order; a folder that cannot be made takes
// its contents with it.
static void RunItems(CopyRun* run) {
    for (size_t i = 0; i < run->items.size(); i++) {
        CopyItem* item = &run->items[i];
        if (item->skip) continue;  // its listing failed while planning
        int parentSkipped = item->parent >= 0 && run->items[(size_t)item->parent].skip;
        if (run->stopped || parentSkipped) {
            // Not reached (cancelled) or without a folder to go into.
            item->skip = 1;
            MarkKept(run, (int)i);
            continue;
        }
        if (item->folder) {
            int made = run->upload ? MakeRemoteFolder(run, (int)i) : MakeLocalFolder(run, item);
            if (!made) {
                item->skip = 1;
                MarkKept(run, (int)i);
            }
            item->done = made;
        } else if (CopyFile(run, item)) {
            item->done = 1;
        } else {
            MarkKept(run, (int)i);
        }
    }
}

// After a move: source folders whose every item was moved are removed,
// deepest first, so a folder goes only after everything in it went.
static void RemoveMovedFolders(CopyRun* run) {
    for (size_t k = run->items.size(); k-- > 0;) {
        CopyItem& item = run->items[k];
        if (!item.folder || item.keep) continue;
        int removed;
        if (run->upload) {
            // Removes only an empty folder.
            removed = RemoveDirectoryW(item.local.c_str()) != 0;
        } else {
            // The phone deletes a folder with everything in it: only one that
            // is empty now, so that nothing put there since the listing goes.
            std::vector<CliEntry> left;
            std::wstring path = item.remote;
            removed = CliListRemote(item.remote, &left) == ExitOk && left.empty() && cliPlugin.FsRemoveDirW(&path[0]) != 0;
        }
        if (!removed) {
            Fail(run, run->upload ? item.local : item.remote, ExitFailed, "moved, but the emptied source folder stays");
            if (item.parent >= 0) MarkKept(run, item.parent);
        }
    }
}

static int FinishRun(CopyRun* run) {
    unsigned long elapsed = (unsigned long)(GetTickCount() - run->start);
    std::string summary = CliFormatSummary(run->files, run->bytes, elapsed);
    if (run->skipped > 0) summary += ", " + std::to_string(run->skipped) + " kept";
    CliErr("%s: %s%s\n", run->command, summary.c_str(), run->stopped ? ", cancelled" : "");
    return run->code;
}

// A phone path typed by the user, expanded: without a wildcard the path
// itself (kind not known), with one the matching entries of its folder.
struct RemoteSource {
    std::wstring path;
    int kindKnown;
    int folder;
    unsigned long long size;
};

static int ExpandRemote(CopyRun* run, const std::wstring& typed, std::vector<RemoteSource>* sources) {
    std::wstring path;
    if (!CliResolvePath(run->session->current, typed, &path)) {
        Fail(run, typed, ExitUsage, "path too long");
        return 0;
    }
    std::wstring name = CliBaseName(path);
    if (!CliHasWildcard(name)) {
        if (CliDepth(path) == 0) {
            Fail(run, path, ExitUsage, "name a file or folder on a phone");
            return 0;
        }
        // The folder's known entries tell the kind and size without a listing.
        const CliEntry* known = NULL;
        if (CliKnowsFolder(&run->session->listings, CliParentPath(path))) {
            known = CliFindEntry(run->session->listings.last.entries, name);
        }
        if (known != NULL) {
            sources->push_back(RemoteSource{path, 1, known->folder, known->size});
        } else {
            sources->push_back(RemoteSource{path, 0, 0, 0});
        }
        return 1;
    }
    std::wstring folder = CliParentPath(path);
    int code;
    const std::vector<CliEntry>* entries = CliKnownEntries(&run->session->listings, folder, &code);
    if (entries == NULL) {
        Fail(run, folder, code, NULL);
        return 0;
    }
    size_t before = sources->size();
    for (const CliEntry& entry : *entries) {
        if (CliMatchWildcard(name, entry.name)) sources->push_back(RemoteSource{CliJoin(folder, entry.name), 1, entry.folder, entry.size});
    }
    if (sources->size() == before) {
        Fail(run, path, ExitNotFound, "no match");
        return 0;
    }
    return 1;
}

int CliDownload(CliSession* session, const std::vector<std::wstring>& typedSources, const std::wstring& localTarget,
                const CliFlags& flags, int move, const char* command) {
    if (cliPlugin.FsGetFileW == NULL || (move && cliPlugin.FsRemoveDirW == NULL)) {
        CliErr("vantrel-cli: the plug-in has no export FsGetFileW\n");
        return ExitNoPlugin;
    }
    CopyRun run;
    StartRun(&run, session, flags, move, 0, command);
    std::vector<RemoteSource> sources;
    int wildcards = 0;
    for (const std::wstring& typed : typedSources) {
        if (CliHasWildcard(CliBaseName(typed))) wildcards = 1;
        ExpandRemote(&run, typed, &sources);
    }
    if (sources.empty()) return run.code;

    // Several sources go into a folder; one may also become the target's name.
    std::wstring target;
    if (!CliFullLocalPath(localTarget.empty() ? L"." : localTarget, &target) || !CliIsSafeLocalPath(target)) {
        CliErr("%s: %s: unusable local path\n", command, CliUtf8(localTarget).c_str());
        return ExitUsage;
    }
    if ((sources.size() > 1 || wildcards) && !CliIsLocalFolder(target)) {
        CliErr("%s: %s: not a local folder\n", command, CliUtf8(target).c_str());
        return ExitUsage;
    }

    std::wstring single;
    if (sources.size() == 1 && !wildcards && !CliLocalTarget(localTarget, CliBaseName(sources[0].path), &single)) {
        CliErr("%s: %s: unusable local path\n", command, CliUtf8(localTarget).c_str());
        return ExitUsage;
    }

    std::wstring noticeFolder = CliParentPath(sources[0].path);
    CliNotice(noticeFolder, 0, OpDownload);
    for (const RemoteSource& source : sources) {
        std::wstring name = CliBaseName(source.path);
        std::wstring local = single.empty() ? CliJoinLocal(target, name) : single;
        if (!PathsUsable(&run, source.path, local, CliBaseName(local))) continue;
        if (source.kindKnown && source.folder && !flags.recursive) {
            CliErr("%s: %s: a folder, skipped (give -r)\n", command, CliUtf8(source.path).c_str());
            continue;
        }
        int top = AddItem(&run, source.path, local, 0, source.size, source.kindKnown, -1);
        if (!flags.recursive || (source.kindKnown && !source.folder)) continue;
        std::vector<CliEntry> entries;
        int code = CliListRemote(source.path, &entries);
        // Of unknown kind, a path whose listing fails is fetched as a file
        // (FsGetFileW then tells a missing source).
        if (code != ExitOk && !source.kindKnown && CliDepth(source.path) > 1) continue;
        run.items[(size_t)top].folder = 1;
        run.total--;
        if (code != ExitOk) {
            Fail(&run, source.path, code, NULL);
            run.items[(size_t)top].skip = 1;
            MarkKept(&run, top);
            continue;
        }
        PlanRemoteEntries(&run, top, entries);
    }
    CliBeginTransfer(1);
    RunItems(&run);
    CliEndTransfer();
    if (move && !run.stopped) RemoveMovedFolders(&run);
    CliNotice(noticeFolder, 1, OpDownload);
    if (move) CliCacheForget(&session->listings, noticeFolder);
    return FinishRun(&run);
}

int CliUpload(CliSession* session, const std::vector<std::wstring>& typedSources, const std::wstring& remoteTarget,
              const CliFlags& flags, int move, const char* command) {
    if (cliPlugin.FsPutFileW == NULL || cliPlugin.FsMkDirW == NULL) {
        CliErr("vantrel-cli: the plug-in has no export FsPutFileW\n");
        return ExitNoPlugin;
    }
    CopyRun run;
    StartRun(&run, session, flags, move, 1, command);
    std::vector<std::wstring> sources;
    int wildcards = 0;
    for (const std::wstring& typed : typedSources) {
        std::vector<std::wstring> found;
        if (CliHasWildcard(CliBaseName(typed))) wildcards = 1;
        if (!CliExpandLocal(typed, &found)) {
            Fail(&run, typed, ExitUsage, "unusable local path");
        } else if (found.empty()) {
            Fail(&run, typed, ExitNotFound, "no match");
        }
        for (const std::wstring& path : found) {
            // A device (nul, con...) is no file to send.
            if (CliIsSafeLocalPath(path)) {
                sources.push_back(path);
            } else {
                Fail(&run, path, ExitUsage, "unusable local path");
            }
        }
    }
    if (sources.empty()) return run.code;

    std::wstring target = session->current;
    if (!remoteTarget.empty() && !CliResolvePath(session->current, remoteTarget, &target)) {
        CliErr("%s: %s: path too long\n", command, CliUtf8(remoteTarget).c_str());
        return ExitUsage;
    }
    // Whether the target is a folder: known without a listing for the current
    // folder, a phone, a typed trailing separator; otherwise from its
    // folder's listing, which the cache may already hold.
    int targetIsFolder = remoteTarget.empty() || CliDepth(target) <= 1 || CliNamesFolder(remoteTarget) ||
                         target == session->current || CliKnowsFolder(&session->listings, target);
    if (!targetIsFolder) {
        int code;
        const std::vector<CliEntry>* entries = CliKnownEntries(&session->listings, CliParentPath(target), &code);
        const CliEntry* found = entries ? CliFindEntry(*entries, CliBaseName(target)) : NULL;
        targetIsFolder = found != NULL && found->folder;
    }
    if ((sources.size() > 1 || wildcards) && !targetIsFolder) {
        CliErr("%s: %s: not a folder on the phone\n", command, CliUtf8(target).c_str());
        return ExitUsage;
    }

    CliNotice(targetIsFolder ? target : CliParentPath(target), 0, OpUpload);
    for (const std::wstring& source : sources) {
        std::wstring name = CliBaseName(source);
        std::wstring remote = targetIsFolder ? CliJoin(target, name) : target;
        if (remote.size() >= CliPathSize) {
            Fail(&run, remote, ExitUsage, "path too long");
            continue;
        }
        int isFolder = CliIsLocalFolder(source);
        if (isFolder && !flags.recursive) {
            CliErr("%s: %s: a folder, skipped (give -r)\n", command, CliUtf8(source).c_str());
            continue;
        }
        int sizeKnown;
        unsigned long long size = LocalSize(source, &sizeKnown);
        int top = AddItem(&run, remote, source, isFolder, isFolder ? 0 : size, sizeKnown && !isFolder, -1);
        if (!isFolder) continue;
        // The top folder is merged into when the target's entries (known, or
        // listed once) hold it, and made otherwise.
        int exists = 0;
        if (targetIsFolder) {
            int code;
            const std::vector<CliEntry>* entries = CliKnownEntries(&session->listings, target, &code);
            const CliEntry* found = entries ? CliFindEntry(*entries, name) : NULL;
            exists = found != NULL && found->folder;
        }
        run.items[(size_t)top].make = !exists;
        PlanLocalTree(&run, top);
    }
    CliBeginTransfer(1);
    RunItems(&run);
    CliEndTransfer();
    if (move && !run.stopped) RemoveMovedFolders(&run);
    CliNotice(targetIsFolder ? target : CliParentPath(target), 1, OpUpload);
    // What the target folder holds now: the new entries, without a listing.
    for (const CopyItem& item : run.items) {
        if (item.parent != -1 || !item.done) continue;
        CliEntry entry;
        entry.name = CliBaseName(item.remote);
        entry.folder = item.folder;
        entry.size = item.size;
        entry.time.dwHighDateTime = 0xFFFFFFFF;
        entry.time.dwLowDateTime = 0xFFFFFFFE;
        CliCacheAdd(&session->listings, CliParentPath(item.remote), entry);
        if (item.folder) CliCacheForget(&session->listings, item.remote);
    }
    return FinishRun(&run);
}
