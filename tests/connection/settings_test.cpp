// The settings file: code normalisation, the protected code, and what the
// reads and writes do without a usable settings path.
#include <windows.h>
#include <wincrypt.h>
#include <string.h>
#include <string>
#include <vector>

#include "connection/protocol.h"
#include "connection/settings.h"
#include "host_state.h"
#include "plugin/plugin_state.h"
#include "vtest.h"

static std::wstring ReadRaw(const std::wstring& ini, const wchar_t* section, const wchar_t* key) {
    wchar_t value[4096];
    GetPrivateProfileStringW(section, key, L"", value, 4096, ini.c_str());
    return value;
}

static std::string Key(const wchar_t* code) {
    char key[PairingKeySize];
    memset(key, 0x55, sizeof key);
    NormalisePairingCode(code, key);
    return key;
}

TEST(normalised_codes) {
    struct Case {
        std::wstring code;
        std::string key;
    };
    const Case cases[] = {
        {L"ab12-cd34 ef56", "AB12CD34EF56"},
        {L"AB12-CD34 EF56", "AB12CD34EF56"},
        {L"  x-y_z.0!9  ", "XYZ09"},
        {L"\u00fcber\u00c4\u0661", "BER"},  // letters and digits outside ASCII are dropped
        {L"\u00fc\u00e9\u0661", ""},
        {L"- - -", ""},
        {L"", ""},
        {std::wstring(63, L'q'), std::string(63, 'Q')},
        // Only the first 63 characters count, even when some of them are dropped.
        {std::wstring(60, L'a') + L"--b" + L"CDEF", std::string(60, 'A') + "B"},
        {std::wstring(70, L'7'), std::string(63, '7')},
        {L"az AZ 09 `{@[/:", "AZAZ09"},
    };
    for (const Case& c : cases) {
        std::string key = Key(c.code.c_str());
        if (key != c.key) {
            printf("  \"%ls\" gave \"%s\"\n", c.code.c_str(), key.c_str());
            CHECK(false);
        }
    }
}

TEST(protected_code_round_trip_and_form) {
    FreshSettings();
    const wchar_t* typed = L"ab12 cd-\u00fc";
    WCHAR first[2048], second[2048];
    REQUIRE(ProtectCode(typed, first, 2048));
    REQUIRE(ProtectCode(typed, second, 2048));
    std::wstring value = first;
    CHECK(value.compare(0, 6, L"dpapi:") == 0);
    // Standard padded Base64 after the marker.
    std::wstring body = value.substr(6);
    CHECK(!body.empty() && body.size() % 4 == 0);
    CHECK(body.find_first_not_of(L"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/=") ==
          std::wstring::npos);
    CHECK(body.find(L"ab12") == std::wstring::npos);
    CHECK(wcscmp(first, second) != 0);  // fresh every time
    WCHAR back[64];
    CHECK_EQ(UnprotectCode(first, back, 64), 1);
    CHECK_WSTR(back, typed);

    CHECK_EQ(StorePairingCode(L"Pixel", typed), 1);
    char key[PairingKeySize];
    LoadPairingCode(L"Pixel", key);
    CHECK_STR(key, "AB12CD");
}

TEST(protected_value_decodes_its_bytes_exactly) {
    // Base64 of the protected bytes, checked against the platform's own
    // decoder and unprotect.
    WCHAR value[2048];
    REQUIRE(ProtectCode(L"K9", value, 2048));
    DWORD size = 0;
    REQUIRE(CryptStringToBinaryW(value + 6, 0, CRYPT_STRING_BASE64, NULL, &size, NULL, NULL));
    std::vector<BYTE> blob(size);
    REQUIRE(CryptStringToBinaryW(value + 6, 0, CRYPT_STRING_BASE64, blob.data(), &size, NULL, NULL));
    DATA_BLOB sealed = {size, blob.data()};
    DATA_BLOB plain = {0, NULL};
    REQUIRE(CryptUnprotectData(&sealed, NULL, NULL, NULL, NULL, CRYPTPROTECT_UI_FORBIDDEN, &plain));
    // UTF-8 bytes of the typed text, no terminator.
    CHECK_EQ(plain.cbData, 2);
    CHECK(plain.cbData == 2 && memcmp(plain.pbData, "K9", 2) == 0);
    LocalFree(plain.pbData);
}

TEST(stored_values_and_the_key_they_give) {
    std::wstring ini = FreshSettings();
    WCHAR good[2048];
    REQUIRE(ProtectCode(L"right-code", good, 2048));
    std::wstring damaged = good;
    // Change the last bytes of the blob (flips in its middle may go unnoticed).
    size_t end = damaged.find_last_not_of(L'=');
    damaged[end] = damaged[end] == L'A' ? L'B' : L'A';
    damaged[end - 1] = damaged[end - 1] == L'A' ? L'B' : L'A';
    struct Case {
        const char* what;
        std::wstring stored;  // empty: no "code" key at all
        std::string key;
    };
    const Case cases[] = {
        {"protected", good, "RIGHTCODE"},
        {"plain code typed into the file", L"ab-12 cd", "AB12CD"},
        {"plain value of 70 characters", std::wstring(70, L'z'), std::string(63, 'Z')},
        {"damaged protected value", damaged, ""},
        {"marker with junk", L"dpapi:!!!not base64", ""},
        {"marker with nothing", L"dpapi:", ""},
        {"marker with a short blob", L"dpapi:AAAA", ""},
        {"no code", L"", ""},
    };
    for (const Case& c : cases) {
        WritePrivateProfileStringW(L"Phone A", L"code", c.stored.empty() ? NULL : c.stored.c_str(), ini.c_str());
        char key[PairingKeySize];
        memset(key, 0x55, sizeof key);
        LoadPairingCode(L"Phone A", key);
        if (key != c.key) {
            printf("  %s: key \"%s\"\n", c.what, key);
            CHECK(false);
        }
    }
    char key[PairingKeySize];
    LoadPairingCode(L"No such phone", key);
    CHECK_STR(key, "");
}

TEST(store_reports_a_file_that_cannot_be_written) {
    std::wstring folder = VTestScratchDir();
    struct Case {
        const char* what;
        std::wstring path;
    };
    const Case cases[] = {
        {"folder missing", folder + L"\\missing\\vantrel.ini"},
        {"no settings path", L""},
    };
    for (const Case& c : cases) {
        wcscpy(settingsPath, c.path.c_str());
        if (StorePairingCode(L"Pixel", L"abc") != 0) {
            printf("  %s: stored\n", c.what);
            CHECK(false);
        }
        char key[PairingKeySize];
        LoadPairingCode(L"Pixel", key);
        CHECK_STR(key, "");
    }
    CHECK_EQ(GetFileAttributesW((folder + L"\\missing").c_str()), INVALID_FILE_ATTRIBUTES);
    FreshSettings();
    CHECK_EQ(StorePairingCode(L"Pixel", L"abc"), 1);
}

TEST(empty_settings_path_skips_reads_and_writes) {
    // With no path the profile functions would use the Windows folder.
    settingsPath[0] = 0;
    WCHAR windowsIni[MAX_PATH];
    GetWindowsDirectoryW(windowsIni, MAX_PATH);
    wcscat(windowsIni, L"\\vantrel.ini");
    DeleteFileW(windowsIni);
    CHECK_EQ(WriteSetting(L"Pixel", L"address", L"10.0.0.1"), 0);
    WCHAR value[64];
    wcscpy(value, L"junk");
    CHECK_EQ(ReadSetting(L"Pixel", L"address", value, 64), 0);
    CHECK_WSTR(value, L"");
    WCHAR names[64];
    wcscpy(names, L"junk");
    CHECK_EQ(ReadSectionNames(names, 64), 0);
    CHECK_EQ(names[0], 0);
    CHECK_EQ(GetFileAttributesW(windowsIni), INVALID_FILE_ATTRIBUTES);
    WCHAR win[MAX_PATH];
    GetWindowsDirectoryW(win, MAX_PATH);
    std::wstring winIni = std::wstring(win) + L"\\win.ini";
    CHECK(ReadRaw(winIni, L"Pixel", L"address").empty());
}

TEST(settings_reads_and_writes_with_a_path) {
    std::wstring ini = FreshSettings();
    CHECK_EQ(WriteSetting(L"Pixel", L"address", L"10.0.0.1"), 1);
    CHECK_EQ(WriteSetting(L"Tablet", L"address", L"10.0.0.2"), 1);
    CHECK(ReadRaw(ini, L"Pixel", L"address") == L"10.0.0.1");
    WCHAR value[64];
    CHECK_EQ(ReadSetting(L"pixel", L"ADDRESS", value, 64), 1);
    CHECK_WSTR(value, L"10.0.0.1");
    WCHAR names[256];
    DWORD used = ReadSectionNames(names, 256);
    CHECK_EQ(used, 13);
    CHECK_WSTR(names, L"Pixel");
    CHECK_WSTR(names + 6, L"Tablet");
}

TEST(names_beyond_the_ansi_code_page_keep_their_sections) {
    // Phones named in Cyrillic, CJK or emoji: each keeps a section of its own
    // whose address and code are found again under the same name.
    std::wstring ini = FreshSettings();
    const wchar_t* names[] = {L"\u041f\u0438\u043a\u0441\u0435\u043b\u044c 7", L"\u5c0f\u7c73 13",
                              L"\u30b9\u30de\u30db", L"Phone \U0001F600"};
    int index = 0;
    for (const wchar_t* name : names) {
        wchar_t address[32];
        _snwprintf(address, 32, L"10.213.0.%d", 60 + index);
        CHECK_EQ(WriteSetting(name, L"address", address), 1);
        wchar_t code[16];
        _snwprintf(code, 16, L"code-%d", index);
        CHECK_EQ(StorePairingCode(name, code), 1);
        index++;
    }
    wchar_t sections[4096];
    DWORD used = ReadSectionNames(sections, 4096);
    std::vector<std::wstring> listed;
    for (const wchar_t* p = sections; p < sections + used && *p != 0; p += wcslen(p) + 1) listed.push_back(p);
    REQUIRE(listed.size() == 4);
    index = 0;
    for (const wchar_t* name : names) {
        CHECK_WSTR(listed[index].c_str(), name);
        wchar_t address[64];
        ReadSetting(name, L"address", address, 64);
        wchar_t expected[32];
        _snwprintf(expected, 32, L"10.213.0.%d", 60 + index);
        CHECK_WSTR(address, expected);
        char key[PairingKeySize];
        LoadPairingCode(name, key);
        char expectedKey[16];
        snprintf(expectedKey, sizeof expectedKey, "CODE%d", index);
        CHECK_STR(key, expectedKey);
        index++;
    }
    // A file that existed before in the ANSI code page is left as it is.
    std::wstring old = std::wstring(VTestScratchDir()) + L"\\vantrel.ini";
    WritePrivateProfileStringW(L"Old Phone", L"address", L"10.213.0.70", old.c_str());
    wcscpy(settingsPath, old.c_str());
    CHECK_EQ(WriteSetting(L"Old Phone", L"code", L"1234"), 1);
    CHECK_WSTR(ReadRaw(old, L"Old Phone", L"address").c_str(), L"10.213.0.70");
    settingsPath[0] = 0;
}

// A reader that opens the newest settings file over and over, as a profile
// read on another thread would, and counts the times it was shut out.
struct CreationWatch {
    std::vector<std::wstring> paths;
    volatile LONG current;  // index of the file being created, -1 when done
    LONG sharingViolations;
    LONG opened;
};

static DWORD WINAPI WatchCreation(void* context) {
    CreationWatch* w = (CreationWatch*)context;
    for (;;) {
        LONG index = InterlockedCompareExchange(&w->current, 0, 0);
        if (index < 0) return 0;
        HANDLE file = CreateFileW(w->paths[(size_t)index].c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL);
        if (file != INVALID_HANDLE_VALUE) {
            w->opened++;
            CloseHandle(file);
        } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
            w->sharingViolations++;
        }
    }
}

TEST(a_new_settings_file_is_shared_while_it_is_created) {
    // Each write below creates a new file while the reader keeps trying to
    // open it; a file created without sharing shuts the reader out now and
    // then.
    enum { Files = 400 };
    CreationWatch watch;
    for (int i = 0; i < Files; i++) {
        watch.paths.push_back(std::wstring(VTestScratchDir()) + L"\\vantrel" + std::to_wstring(i) + L".ini");
    }
    watch.current = 0;
    watch.sharingViolations = 0;
    watch.opened = 0;
    wcscpy(settingsPath, watch.paths[0].c_str());
    HANDLE reader = CreateThread(NULL, 0, WatchCreation, &watch, 0, NULL);
    REQUIRE(reader != NULL);
    int written = 0;
    for (int i = 0; i < Files; i++) {
        wcscpy(settingsPath, watch.paths[(size_t)i].c_str());
        InterlockedExchange(&watch.current, i);
        written += WriteSetting(L"Pixel", L"address", L"10.0.0.1");
    }
    InterlockedExchange(&watch.current, -1);
    WaitForSingleObject(reader, INFINITE);
    CloseHandle(reader);
    settingsPath[0] = 0;
    CHECK_EQ(written, Files);
    // The reader got in at all, or it would prove nothing.
    CHECK(watch.opened > 0);
    CHECK_EQ(watch.sharingViolations, 0);
}
