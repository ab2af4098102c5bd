// Listings of phone folders through the plug-in, and what the command-line
// host remembers of them so that no folder is listed twice for one purpose.
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// One entry of a phone folder, as the plug-in's find record gave it.
struct CliEntry {
    std::wstring name;
    int folder;
    unsigned long long size;
    FILETIME time;
};

// A folder's entries as listed at tick.
struct CliListing {
    std::wstring folder;  // resolved host path; empty: nothing known
    std::vector<CliEntry> entries;
    DWORD tick;
};

// What is known of listed folders. One listing is kept: the last one that a
// command took or made, which is usually the shell's current folder. It is
// trusted for a short while, and kept up to date by the commands that change
// that folder.
struct CliListingCache {
    CliListing last;
};

enum {
    // How long a listing is trusted for decisions such as "is this a folder".
    CliListingTrustMs = 30000,
};

// Lists a folder whole with FsFindFirstW/FsFindNextW/FsFindClose. Returns
// ExitOk (also for an empty folder) or the listing's exit code.
int CliListRemote(const std::wstring& folder, std::vector<CliEntry>* entries);

// The entries of folder: the remembered listing when it is fresh, otherwise a
// new listing, which is then remembered. Returns a pointer into the cache
// (valid until the next call that lists) and ExitOk in code, or null and the
// listing's exit code.
const std::vector<CliEntry>* CliKnownEntries(CliListingCache* cache, const std::wstring& folder, int* code);

// Lists afresh (ls) and remembers the result.
const std::vector<CliEntry>* CliFreshEntries(CliListingCache* cache, const std::wstring& folder, int* code);

// Nonzero when the cache holds a fresh listing of folder.
int CliKnowsFolder(const CliListingCache* cache, const std::wstring& folder);

// The entry of that name in entries, or null.
const CliEntry* CliFindEntry(const std::vector<CliEntry>& entries, const std::wstring& name);

// Keeping the cache true after a change: an entry appeared in folder, an
// entry went, or a folder changed in ways not followed (its listing and
// every listing below it are forgotten).
void CliCacheAdd(CliListingCache* cache, const std::wstring& folder, const CliEntry& entry);
void CliCacheRemove(CliListingCache* cache, const std::wstring& folder, const std::wstring& name);
void CliCacheForget(CliListingCache* cache, const std::wstring& folder);
