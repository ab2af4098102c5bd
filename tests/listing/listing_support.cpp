/*
 * Walks a folder through the plug-in's find-first, find-next and find-close exports and collects
 * the records in a HostListing for tests to compare. LoadListingHost has to succeed first, because
 * ListThroughHost calls the exports without checking them. The remaining helpers reduce records to
 * names, sizes and times.
 */
#include "listing_support.h"

#include <stdio.h>

int LoadListingHost(TestHost* host) {
    HostLoadFresh(host);
    return host->module != NULL && host->FsInitW != NULL && host->FsFindFirstW != NULL && host->FsFindNextW != NULL &&
           host->FsFindClose != NULL;
}

HostListing ListThroughHost(TestHost* host, const wchar_t* path) {
    HostListing listing;
    listing.opened = 0;
    listing.error = 0;
    listing.nextAfterEnd = 0;
    WIN32_FIND_DATAW data;
    memset(&data, 0, sizeof data);
    // Cleared so that the code read after a failed open cannot be left over from an earlier call.
    SetLastError(0);
    HANDLE handle = host->FsFindFirstW((WCHAR*)path, &data);
    if (handle == INVALID_HANDLE_VALUE) {
        listing.error = GetLastError();
        return listing;
    }
    listing.opened = 1;
    listing.records.push_back(data);
    while (host->FsFindNextW(handle, &data)) listing.records.push_back(data);
    listing.nextAfterEnd = host->FsFindNextW(handle, &data) + host->FsFindNextW(handle, &data);
    host->FsFindClose(handle);
    return listing;
}

std::vector<std::wstring> NamesOf(const HostListing& listing) {
    std::vector<std::wstring> names;
    for (const WIN32_FIND_DATAW& record : listing.records) names.push_back(record.cFileName);
    return names;
}

void PrintNames(const char* label, const std::vector<std::wstring>& names) {
    printf("    %s:", label);
    for (const std::wstring& name : names) printf(" [%.80ls]", name.c_str());
    printf("\n");
}

uint64_t SizeOf(const WIN32_FIND_DATAW& record) {
    // Widened before the shift, since shifting a 32-bit value by 32 is undefined.
    return ((uint64_t)record.nFileSizeHigh << 32) | record.nFileSizeLow;
}

uint64_t TimeOf(const WIN32_FIND_DATAW& record) {
    return ((uint64_t)record.ftLastWriteTime.dwHighDateTime << 32) | record.ftLastWriteTime.dwLowDateTime;
}
