// The listing buffer behind a find handle, and the conversions between wire
// times (ms since 1970) and Windows file times (100 ns since 1601).
#include "listing/find_list.h"

#include <limits.h>
#include <stdlib.h>
#include <string.h>

// Collects find records in an array that doubles when full, converting each entry's size and time
// to the split 32-bit halves Windows uses. A list must start zeroed: count 0 makes Grow choose the
// first capacity, and realloc of NULL allocates.
enum { FirstCapacity = 256, MaxNameLength = MAX_PATH - 1 };

// One ms is 10,000 units: 1000 ms gives 116444736010000000.
uint64_t FileTimeFromUnixMs(uint64_t ms) { return ms * 10000ULL + UnixEpochFileTime; }

uint64_t UnixMsFromFileTime(uint64_t fileTime) {
    // Before 1970 the unsigned subtraction would wrap, so such times become 0.
    if (fileTime < UnixEpochFileTime) return 0;
    return fileTime / 10000ULL - UnixEpochFileTime / 10000ULL;
}

FILETIME ToFileTime(uint64_t value) {
    FILETIME result;
    result.dwLowDateTime = (DWORD)(value & 0xFFFFFFFFULL);
    result.dwHighDateTime = (DWORD)(value >> 32);
    return result;
}

uint64_t FromFileTime(FILETIME fileTime) {
    return ((uint64_t)fileTime.dwHighDateTime << 32) | fileTime.dwLowDateTime;
}

static int Grow(FindList* list) {
    if (list->count > INT_MAX / 2) return 0;
    int capacity = list->count == 0 ? FirstCapacity : list->count * 2;
    // The byte count must not wrap on 32-bit builds.
    if ((size_t)capacity > SIZE_MAX / sizeof(WIN32_FIND_DATAW)) return 0;
    // A failed realloc leaves the old block valid; list->records changes only after the check, so
    // earlier entries survive.
    WIN32_FIND_DATAW* records =
        (WIN32_FIND_DATAW*)realloc(list->records, (size_t)capacity * sizeof(WIN32_FIND_DATAW));
    if (records == NULL) return 0;
    list->records = records;
    list->capacity = capacity;
    return 1;
}

int AddEntry(FindList* list, const WCHAR* name, int isFolder, uint64_t size, uint64_t time) {
    if (list->count == list->capacity && !Grow(list)) return 0;
    WIN32_FIND_DATAW* record = &list->records[list->count];
    list->count++;
    // Memory from realloc is not cleared, and the fields not set below must read as zero.
    memset(record, 0, sizeof *record);
    int length = 0;
    if (name != NULL) {
        // Stops at 259 characters, leaving room for the terminator.
        while (length < MaxNameLength && name[length] != 0) {
            record->cFileName[length] = name[length];
            length++;
        }
    }
    record->cFileName[length] = 0;
    record->nFileSizeHigh = (DWORD)(size >> 32);
    record->nFileSizeLow = (DWORD)(size & 0xFFFFFFFFULL);
    record->dwFileAttributes = isFolder ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
    // Time 0 stands for unknown, not for the start of 1970.
    record->ftLastWriteTime = ToFileTime(time == 0 ? NoFileTime : FileTimeFromUnixMs(time));
    return 1;
}

void FreeFindList(FindList* list) {
    if (list == NULL) return;
    free(list->records);
    free(list);
}
