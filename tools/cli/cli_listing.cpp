/*
 * Reads a remote folder through the plug-in's find exports and keeps the last successful listing
 * for reuse. CliKnownEntries serves the cached listing while it is fresh and otherwise reads anew
 * through CliFreshEntries; the add, remove and forget functions adjust the cache without another
 * listing. The pointers returned lead into the cache, so they hold only until it next changes.
 */
#include "cli_listing.h"

#include "cli_console.h"
#include "cli_host.h"
#include "cli_result.h"

int CliListRemote(const std::wstring& folder, std::vector<CliEntry>* entries) {
    entries->clear();
    if (cliPlugin.FsFindFirstW == NULL || cliPlugin.FsFindNextW == NULL || cliPlugin.FsFindClose == NULL) {
        CliErr("vantrel-cli: the plug-in has no listing exports\n");
        return ExitNoPlugin;
    }
    std::wstring copy = folder;
    WIN32_FIND_DATAW data;
    memset(&data, 0, sizeof data);
    // Keeps an error left by an earlier call from being taken for this one's.
    SetLastError(0);
    HANDLE handle = cliPlugin.FsFindFirstW(&copy[0], &data);
    if (handle == INVALID_HANDLE_VALUE) return CliExitFromListing(0, GetLastError());
    do {
        data.cFileName[MAX_PATH - 1] = 0;
        CliEntry entry;
        entry.name = data.cFileName;
        entry.folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        // The cast must come before the shift, as the high part has only 32 bits. High 1 and low 5
        // give 4294967301.
        entry.size = ((unsigned long long)data.nFileSizeHigh << 32) | data.nFileSizeLow;
        entry.time = data.ftLastWriteTime;
        entries->push_back(entry);
        // The struct is reused, so fields the next call leaves unset must not carry over.
        memset(&data, 0, sizeof data);
    } while (cliPlugin.FsFindNextW(handle, &data));
    cliPlugin.FsFindClose(handle);
    return ExitOk;
}

int CliKnowsFolder(const CliListingCache* cache, const std::wstring& folder) {
    return !cache->last.folder.empty() && cache->last.folder == folder &&
           GetTickCount() - cache->last.tick < (DWORD)CliListingTrustMs;
}

const std::vector<CliEntry>* CliFreshEntries(CliListingCache* cache, const std::wstring& folder, int* code) {
    // Dropped before the read, so a failure leaves an empty cache rather than an outdated listing.
    cache->last = CliListing();
    std::vector<CliEntry> entries;
    *code = CliListRemote(folder, &entries);
    if (*code != ExitOk) return NULL;
    cache->last.folder = folder;
    cache->last.entries.swap(entries);
    cache->last.tick = GetTickCount();
    return &cache->last.entries;
}

const std::vector<CliEntry>* CliKnownEntries(CliListingCache* cache, const std::wstring& folder, int* code) {
    if (CliKnowsFolder(cache, folder)) {
        *code = ExitOk;
        return &cache->last.entries;
    }
    return CliFreshEntries(cache, folder, code);
}

const CliEntry* CliFindEntry(const std::vector<CliEntry>& entries, const std::wstring& name) {
    for (const CliEntry& entry : entries) {
        if (entry.name == name) return &entry;
    }
    return NULL;
}

void CliCacheAdd(CliListingCache* cache, const std::wstring& folder, const CliEntry& entry) {
    if (cache->last.folder != folder) return;
    // Removing first makes this a replacement when the name is already listed. The tick stays, so
    // an edit does not prolong the listing's life.
    CliCacheRemove(cache, folder, entry.name);
    cache->last.entries.push_back(entry);
}

void CliCacheRemove(CliListingCache* cache, const std::wstring& folder, const std::wstring& name) {
    if (cache->last.folder != folder) return;
    std::vector<CliEntry>& entries = cache->last.entries;
    for (size_t i = 0; i < entries.size(); i++) {
        if (entries[i].name == name) {
            entries.erase(entries.begin() + (long)i);
            return;
        }
    }
}

// Forgetting \a drops a listing of \a or \a\b but keeps \ab, because the character after the
// prefix must be a separator. The root has its own test, since in \a that character is a letter.
void CliCacheForget(CliListingCache* cache, const std::wstring& folder) {
    const std::wstring& known = cache->last.folder;
    if (known.empty()) return;
    // folder itself, or anything below it.
    if (known == folder || folder == L"\\" ||
        (known.size() > folder.size() && known.compare(0, folder.size(), folder) == 0 && known[folder.size()] == L'\\')) {
        cache->last = CliListing();
    }
}
