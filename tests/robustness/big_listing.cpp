/*
 * Starts a scripted phone, loads a host that already knows its address and code, and checks a
 * listing against names and sizes computed from each entry's position. StartBigPhone must run
 * before LoadBigHost, which reads the address it stored.
 */
#include "big_listing.h"

#include <stdio.h>

#include "vtest.h"

static const char Code[] = "B1GF0LDER";
static std::string phoneAddress;

TestPhone* StartBigPhone(const char* address) {
    phoneAddress = address;
    return TestPhoneStart(TestPhoneFilesScript(address, "big", Code));
}

int LoadBigHost(TestHost* host, int pluginNr) {
    std::wstring folder = VTestScratchDir();
    return HostLoadOwnWithPhone(host, (folder + L"\\dll").c_str(), pluginNr, L"big", phoneAddress.c_str(),
                                Widen(Code).c_str());
}

long ListGenerated(TestHost* host, const wchar_t* path, int check, long* wrong) {
    std::vector<WCHAR> p(path, path + wcslen(path) + 1);
    WIN32_FIND_DATAW data;
    HANDLE find = host->FsFindFirstW(p.data(), &data);
    // Returns before *wrong is cleared, so the caller must set it beforehand; error 18 comes back
    // as -18.
    if (find == INVALID_HANDLE_VALUE) return -(long)GetLastError();
    long count = 0;
    *wrong = 0;
    do {
        if (check) {
            WCHAR expected[64];
            // The index doubles as the expected size: entry 12 must be entry_000012.dat with 12
            // bytes.
            _snwprintf(expected, 64, L"entry_%06ld.dat", count);
            expected[63] = 0;
            uint64_t size = ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
            if (wcscmp(expected, data.cFileName) != 0 || size != (uint64_t)count ||
                data.dwFileAttributes != FILE_ATTRIBUTE_NORMAL) {
                (*wrong)++;
            }
        }
        count++;
    } while (host->FsFindNextW(find, &data));
    host->FsFindClose(find);
    return count;
}

