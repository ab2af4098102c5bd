// Host paths, phone names and phone paths.
#pragma once

#include <windows.h>

enum {
    PhoneNameSize = 64,    // UTF-16 units with terminator
    PhonePathSize = 6144,  // UTF-8 bytes with terminator
    PhonePathWorkSize = 2048,
};

// Number of backslash-separated components of a host path.
int PathDepth(const WCHAR* hostPath);

// Splits a host path into its phone name and the UTF-8 phone path.
// Returns 0 and leaves both buffers untouched when the path has no component,
// or when the rest after the phone name is longer than 2047 characters or does
// not convert to UTF-8: such a path is never sent cut or empty.
int SplitPhonePath(const WCHAR* hostPath, WCHAR phoneName[PhoneNameSize], char phonePath[PhonePathSize]);

// Makes a name that a phone reports safe as a folder name and settings section.
void SanitizeName(WCHAR* name);
