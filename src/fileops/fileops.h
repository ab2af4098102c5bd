// Shared pieces of the file operations.
#pragma once

#include <windows.h>

enum { LocalPathSize = 2048 };

// Gives the local path to hand to the file functions: the "\\?\" form (built
// in buffer) for a drive path of 240 or more characters, otherwise localPath
// itself. Returns NULL when the prefixed form does not fit the buffer.
const WCHAR* PrefixLongPath(const WCHAR* localPath, WCHAR buffer[LocalPathSize]);

// Sends a request of one code byte and one phone path; returns the status.
int SimpleRequest(int requestCode, const WCHAR* hostPath);

// The dialog behind "Add phone by address".
void AddPhoneByAddress(WCHAR* pathBuffer);
