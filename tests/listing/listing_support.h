// Listing a folder through the test host, as the file manager does.
#pragma once

#include <string>
#include <vector>

#include "test_host.h"

struct HostListing {
    int opened;     // FsFindFirstW gave a handle
    DWORD error;    // last-error code when it did not
    std::vector<WIN32_FIND_DATAW> records;
    int nextAfterEnd;  // FsFindNextW results of two calls after the last record (0 expected)
};

// Loads the DLL in a fresh folder; needs only the exports a listing uses
// (the full export table is checked elsewhere).
int LoadListingHost(TestHost* host);

HostListing ListThroughHost(TestHost* host, const wchar_t* path);
std::vector<std::wstring> NamesOf(const HostListing& listing);
// Prints the names, for a failing case.
void PrintNames(const char* label, const std::vector<std::wstring>& names);
uint64_t SizeOf(const WIN32_FIND_DATAW& record);
uint64_t TimeOf(const WIN32_FIND_DATAW& record);
