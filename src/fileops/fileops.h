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

// Reports progress to the host when it gave a progress callback; a missing
// name goes out as empty text. Returns nonzero when the user cancels.
int ReportProgress(WCHAR* sourceName, WCHAR* targetName, int percent);

// Interval rule of transfer progress: a report is due when more than this
// many milliseconds have passed since the last one.
enum { ProgressIntervalMs = 99 };
