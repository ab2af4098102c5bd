// The name of one entry of a phone's listing, as the host will see it.
#pragma once

#include <windows.h>

// Decodes the UTF-8 bytes of an entry name (length bytes, no terminator
// needed) into name, terminated. Returns 1 when the entry can be listed, and
// 0 when it must be skipped: every later operation sends the listed name back
// to the phone, so a name that would not come back byte for byte, or that
// the host could not use as one item of the folder, is never listed.
int DecodeEntryName(const char* bytes, int length, WCHAR name[MAX_PATH]);
