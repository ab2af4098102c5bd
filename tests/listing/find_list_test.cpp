// The listing buffer and the time conversions, linked directly.
#include <stdlib.h>
#include <string>

#include "listing/find_list.h"
#include "vtest.h"

// The start of 1970 as a file time, which counts units of 100 ns from 1601. It is a multiple of
// 10000, so whole milliseconds convert without a remainder.
static const uint64_t Epoch = 116444736000000000ULL;

// Checks both directions against fixed values, not against each other, so an error made the same
// way in both still shows. In the largest row the two divisions may be done apart only because
// Epoch divides evenly by 10000.
TEST(TimeConversionsBothWays) {
    struct Case {
        const char* label;
        uint64_t ms;
        uint64_t fileTime;
    };
    // Wire time to file time, exact.
    const Case toFileTime[] = {
        {"start of 1970", 0, Epoch},
        {"one millisecond", 1, Epoch + 10000},
        {"2023-11-14 22:13:20 UTC", 1700000000000ULL, Epoch + 1700000000000ULL * 10000},
        {"year 30000", 885000000000000ULL, Epoch + 885000000000000ULL * 10000},
    };
    for (const Case& c : toFileTime) {
        if (FileTimeFromUnixMs(c.ms) != c.fileTime) VTestFail(__FILE__, __LINE__, c.label);
    }
    // File time to wire time: before 1970 is 0, the remainder is dropped.
    const Case toMs[] = {
        {"zero", 0, 0},
        {"one below 1970", 0, Epoch - 1},
        {"1970 itself", 0, Epoch},
        {"less than one millisecond after", 0, Epoch + 9999},
        {"one millisecond after", 1, Epoch + 10000},
        {"remainder dropped", 1700000000123ULL, Epoch + 17000000001239999ULL},
        {"largest file time", (0xFFFFFFFFFFFFFFFFULL / 10000) - Epoch / 10000, 0xFFFFFFFFFFFFFFFFULL},
    };
    for (const Case& c : toMs) {
        if (UnixMsFromFileTime(c.fileTime) != c.ms) VTestFail(__FILE__, __LINE__, c.label);
    }
    // The two FILETIME halves.
    const uint64_t values[] = {NoFileTime, Epoch, 0, 0x00000001FFFFFFFFULL};
    // The value 0x00000001FFFFFFFF must split into 1 and 0xFFFFFFFF, which catches swapped halves
    // and a sign carried over from the low one.
    for (uint64_t v : values) {
        FILETIME ft = ToFileTime(v);
        CHECK_EQ(ft.dwHighDateTime, (DWORD)(v >> 32));
        CHECK_EQ(ft.dwLowDateTime, (DWORD)v);
        CHECK(FromFileTime(ft) == v);
    }
    // Pins the marker for "no time" itself: the loop above would pass with any value.
    FILETIME none = ToFileTime(NoFileTime);
    CHECK_EQ(none.dwHighDateTime, 0xFFFFFFFFu);
    CHECK_EQ(none.dwLowDateTime, 0xFFFFFFFEu);
}

// Returns 1 for a size of 0. The 259-character names need this, as their terminator ends the name
// field and leaves nothing to check.
static int IsZero(const void* bytes, size_t size) {
    for (size_t i = 0; i < size; i++) {
        if (((const unsigned char*)bytes)[i] != 0) return 0;
    }
    return 1;
}

TEST(AddEntryFillsOnlyTheListedFields) {
    struct Case {
        const char* label;
        std::wstring name;
        // Any value but 0 means a folder, so the rows use both 1 and 2. It selects attribute 0x10,
        // against 0x80 for a file.
        int folder;
        uint64_t size;
        uint64_t time;
        std::wstring storedName;
        DWORD attributes;
        // The 64-bit size in two halves: 4294967296 is 1 and 0, which a size cut to 32 bits would
        // store as 0 and 0.
        DWORD sizeHigh, sizeLow;
        // A wire time of 0 is stored as NoFileTime and not as the start of 1970.
        uint64_t fileTime;
    };
    const std::wstring longName(300, L'x');
    const std::wstring name259(259, L'y');
    const Case cases[] = {
        {"plain file", L"a.jpg", 0, 1234, 1, L"a.jpg", 0x80, 0, 1234, Epoch + 10000},
        {"any folder flag", L"DCIM", 2, 0, 0, L"DCIM", 0x10, 0, 0, NoFileTime},
        {"4 GiB", L"big", 0, 4294967296ULL, 0, L"big", 0x80, 1, 0, NoFileTime},
        {"largest size", L"huge", 0, 0xFFFFFFFFFFFFFFFFULL, 0, L"huge", 0x80, 0xFFFFFFFF, 0xFFFFFFFF, NoFileTime},
        {"300 characters cut to 259", longName, 0, 0, 0, std::wstring(259, L'x'), 0x80, 0, 0, NoFileTime},
        {"259 characters whole", name259, 1, 0, 0, name259, 0x10, 0, 0, NoFileTime},
    };
    // A zeroed FindList is the valid empty list: AddEntry allocates the records on first use.
    FindList* list = (FindList*)calloc(1, sizeof(FindList));
    REQUIRE(list != NULL);
    int i = 0;
    for (const Case& c : cases) {
        REQUIRE(AddEntry(list, c.name.c_str(), c.folder, c.size, c.time) == 1);
        // Taken through list->records anew after each call, because AddEntry may move the array
        // when it grows.
        WIN32_FIND_DATAW record = list->records[i++];
        int same = c.storedName == record.cFileName && record.dwFileAttributes == c.attributes &&
                   record.nFileSizeHigh == c.sizeHigh && record.nFileSizeLow == c.sizeLow &&
                   FromFileTime(record.ftLastWriteTime) == c.fileTime;
        // Everything else stays zero.
        size_t nameEnd = (c.storedName.size() + 1) * sizeof(WCHAR);
        // For "a.jpg" the terminated name takes 12 bytes, and the other 508 of the 520 in the
        // field must be zero.
        same = same && IsZero(&record.ftCreationTime, sizeof record.ftCreationTime) &&
               IsZero(&record.ftLastAccessTime, sizeof record.ftLastAccessTime) && record.dwReserved0 == 0 &&
               record.dwReserved1 == 0 && IsZero(record.cAlternateFileName, sizeof record.cAlternateFileName) &&
               IsZero((const char*)record.cFileName + nameEnd, sizeof record.cFileName - nameEnd);
        if (!same) VTestFail(__FILE__, __LINE__, c.label);
    }
    CHECK_EQ(list->count, 6);
    FreeFindList(list);
}

TEST(ArrayGrowsFrom256ByDoublingAndKeepsOrder) {
    FindList* list = (FindList*)calloc(1, sizeof(FindList));
    REQUIRE(list != NULL);
    CHECK(list->records == NULL);
    struct Step {
        int entries;  // after this many entries
        int capacity;
    };
    // Each pair sits on the two sides of a growth: 256 entries still fit, the 257th doubles the
    // array. The last step passes two limits' worth of entries and ends at 2048.
    const Step steps[] = {{1, 256}, {256, 256}, {257, 512}, {512, 512}, {513, 1024}, {1025, 2048}};
    int added = 0;
    for (const Step& step : steps) {
        // Entries add up across the steps, so the second step adds 255 and not 256.
        while (added < step.entries) {
            wchar_t name[16];
            _snwprintf(name, 16, L"e%d", added);
            // The index serves as name and as size, so the check at the end can tell a moved
            // record from a damaged one.
            REQUIRE(AddEntry(list, name, added % 2, (uint64_t)added, 0) == 1);
            added++;
        }
        CHECK_EQ(list->count, step.entries);
        CHECK_EQ(list->capacity, step.capacity);
    }
    // Done after the last growth, so the first records have been through every enlargement.
    for (int k = 0; k < added; k++) {
        wchar_t name[16];
        _snwprintf(name, 16, L"e%d", k);
        if (wcscmp(list->records[k].cFileName, name) != 0 || list->records[k].nFileSizeLow != (DWORD)k) {
            VTestFail(__FILE__, __LINE__, "records out of order after growth");
            break;
        }
    }
    FreeFindList(list);
}

TEST(ListUnchangedWhenTheArrayCannotGrow) {
    // A list already at the largest size a doubling can express: growing
    // must fail before any reallocation, and the list must stay as it was.
    WIN32_FIND_DATAW one;
    memset(&one, 0, sizeof one);
    // Count equals capacity, so the next entry has to grow the array, and twice 0x40000000 is more
    // than a 32-bit int can hold. Only one record really exists, and it is on the stack, so this
    // list must not go to FreeFindList.
    FindList list = {&one, 0x40000000, 0x40000000, 7};
    CHECK_EQ(AddEntry(&list, L"more", 0, 1, 1), 0);
    CHECK(list.records == &one);
    CHECK_EQ(list.count, 0x40000000);
    CHECK_EQ(list.capacity, 0x40000000);
    // The cursor starts at 7, not 0, so that a reset would be noticed.
    CHECK_EQ(list.cursor, 7);
}
