// The listing buffer behind the host's find handles, and the time conversions
// shared by listings and transfers.
#pragma once

#include <windows.h>
#include <stdint.h>

struct FindList {
    WIN32_FIND_DATAW* records;
    int count;
    int capacity;
    int cursor;
};

// 1601-01-01 to 1970-01-01 in 100-ns units.
static const uint64_t UnixEpochFileTime = 116444736000000000ULL;
// The find-record time that tells the host that no time is known.
static const uint64_t NoFileTime = 0xFFFFFFFFFFFFFFFEULL;

uint64_t FileTimeFromUnixMs(uint64_t ms);
uint64_t UnixMsFromFileTime(uint64_t fileTime);
FILETIME ToFileTime(uint64_t value);
uint64_t FromFileTime(FILETIME fileTime);

// Appends one record. Returns 1, or 0 when memory ran out (list unchanged).
int AddEntry(FindList* list, const WCHAR* name, int isFolder, uint64_t size, uint64_t time);

// Frees the records and the list itself.
void FreeFindList(FindList* list);

// Fill a list from the root (phones) or from a folder on a phone.
int ListRoot(FindList* list);
int ListPhoneFolder(FindList* list, const WCHAR* hostPath);
