// The PC side of the command-line host: which local names may be created,
// and the local folder commands (lcd, lls, lpwd).
#pragma once

#include <windows.h>

#include <string>
#include <vector>

// Nonzero when a name from a phone (or typed by the user) can be a local
// file or folder without surprises: not empty, not "." or "..", none of the
// characters Windows refuses or reads as a separator, a drive or a stream,
// no trailing dot or blank, and not a device name such as nul, con, com1 or
// lpt1, with or without an extension (under Wine such a name reaches the
// real device).
int CliIsSafeLocalName(const std::wstring& name);

// Nonzero when a full local path may be written: it is a plain drive or
// network path (no \\.\ or \\?\ device form) and none of its components is a
// device name.
int CliIsSafeLocalPath(const std::wstring& full);

// The full form of a local path, relative to the current folder. Returns 0
// for a path that cannot be made full or does not fit.
int CliFullLocalPath(const std::wstring& input, std::wstring* full);

int CliIsLocalFolder(const std::wstring& path);
std::wstring CliJoinLocal(const std::wstring& folder, const std::wstring& name);

// One entry of a local folder.
struct CliLocalEntry {
    std::wstring name;
    int folder;
    unsigned long long size;
    FILETIME time;
};

// Lists a local folder, without "." and "..". Returns 0 when it cannot be read.
int CliListLocal(const std::wstring& folder, std::vector<CliLocalEntry>* entries);

// Local files and folders matching a typed path whose last component may hold
// wildcards. Returns the full paths in the order the folder gives them.
int CliExpandLocal(const std::wstring& typed, std::vector<std::wstring>* paths);

// The current local folder.
std::wstring CliLocalCurrent(void);
