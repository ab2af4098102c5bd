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

// Why SplitPhonePath refused a host path.
enum {
    SplitNoPhoneName = 0,    // no component at all
    SplitNameTooLong,        // first component over PhoneNameSize - 1 characters
    SplitRestTooLong,        // rest over PhonePathWorkSize - 1 characters
    SplitRestNotConvertible, // rest does not convert to UTF-8 (a lone surrogate)
};

// Splits a host path into its phone name and the UTF-8 phone path. Returns 1,
// or 0 with *refusal (when not NULL) set to one of the Split values above; a
// phone name or path is never cut, since its start may name another phone or
// another file. On refusal phonePath is untouched; phoneName is filled only
// when the refusal is about the rest (so that it can be named to the user).
int SplitPhonePath(const WCHAR* hostPath, WCHAR phoneName[PhoneNameSize], char phonePath[PhonePathSize],
                   int* refusal = NULL);

// Makes a name that a phone reports safe as a folder name and settings section.
void SanitizeName(WCHAR* name);

// True when SanitizeName would leave the name as it is and it fits a phone
// name: such a name opens the phone of the section of the same name.
int IsSafePhoneName(const WCHAR* name);
