// The settings file: code normalisation, the protected code, the one-pass
// read of a phone's section, the memory of unprotected codes, and what the
// reads and writes do without a usable settings path.
#include <windows.h>
#include <wincrypt.h>
#include <string.h>
#include <string>
#include <vector>

#include "connection/code_memory.h"
#include "connection/protocol.h"
#include "connection/settings.h"
#include "host_state.h"
#include "plugin/plugin_state.h"
#include "test_helpers.h"
#include "vtest.h"

// Exercises the settings and pairing-code functions against real ini files. The tests share one
// global, settingsPath: FreshSettings, SetSettingsPath or a direct clear chooses the file, and the
// store and load calls that follow work on it, so the path must be set before them. Expected
// values are stated in tables of cases, and a failing row prints its own description. Small
// helpers fetch raw values through the Windows profile functions or turn a code into its key, so a
// write can be checked without the reader under test. The last test also reroutes an imported
// system function to count its calls.
static std::wstring ReadRaw(const std::wstring& ini, const wchar_t* section, const wchar_t* key) {
    wchar_t value[4096];
    GetPrivateProfileStringW(section, key, L"", value, 4096, ini.c_str());
    return value;
}

// The buffer is filled with a non-zero byte first, so a call that wrote nothing or left out the
// terminator would show as a wrong key instead of passing for an empty one.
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
    // Letters are raised to capitals, digits are kept and everything else is dropped. The
    // 63-character limit is applied to the input before dropping: 60 a's plus "--b" are 63
    // characters, so CDEF is never looked at and the key has 61 characters. The last row uses the
    // ASCII neighbours of each accepted range, such as ` before a, { after z, / before 0 and :
    // after 9, to catch a bound that is off by one.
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
    // Small letters, a blank, a dash and a non-ASCII letter must all come back from UnprotectCode
    // unchanged. The stored form therefore keeps the text as typed, and only the later load turns
    // it into the key AB12CD.
    const wchar_t* typed = L"ab12 cd-\u00fc";
    WCHAR first[2048], second[2048];
    REQUIRE(ProtectCode(typed, first, 2048));
    REQUIRE(ProtectCode(typed, second, 2048));
    std::wstring value = first;
    CHECK(value.compare(0, 6, L"dpapi:") == 0);
    // Standard padded Base64 after the marker.
    std::wstring body = value.substr(6);
    // Padded Base64 comes in groups of four characters, so any other length means that padding or
    // data was lost.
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
    // The marker "dpapi:" is six characters long, hence the value + 6 in the decoding calls below.
    REQUIRE(ProtectCode(L"K9", value, 2048));
    DWORD size = 0;
    // The first call has no output buffer and only reports the size needed; the second fills a
    // buffer of that size.
    REQUIRE(CryptStringToBinaryW(value + 6, 0, CRYPT_STRING_BASE64, NULL, &size, NULL, NULL));
    std::vector<BYTE> blob(size);
    REQUIRE(CryptStringToBinaryW(value + 6, 0, CRYPT_STRING_BASE64, blob.data(), &size, NULL, NULL));
    DATA_BLOB sealed = {size, blob.data()};
    DATA_BLOB plain = {0, NULL};
    // With this flag the call fails instead of showing a prompt, which would leave an unattended
    // run waiting.
    REQUIRE(CryptUnprotectData(&sealed, NULL, NULL, NULL, NULL, CRYPTPROTECT_UI_FORBIDDEN, &plain));
    // UTF-8 bytes of the typed text, no terminator.
    CHECK_EQ(plain.cbData, 2);
    // The size is tested again in the same expression so that memcmp reads two bytes only when
    // there are exactly two.
    CHECK(plain.cbData == 2 && memcmp(plain.pbData, "K9", 2) == 0);
    // CryptUnprotectData allocates the output itself and leaves it to the caller to release with
    // LocalFree.
    LocalFree(plain.pbData);
}

TEST(stored_values_and_the_key_they_give) {
    std::wstring ini = FreshSettings();
    WCHAR good[2048];
    REQUIRE(ProtectCode(L"right-code", good, 2048));
    std::wstring damaged = good;
    // Change the last bytes of the blob (flips in its middle may go unnoticed).
    size_t end = damaged.find_last_not_of(L'=');
    // Choosing between A and B guarantees a different character whatever was there. Both of the
    // last two are changed because the final character before padding carries unused low bits: A
    // and B differ only in the lowest bit, so with padding present that change alone could decode
    // to the same bytes.
    damaged[end] = damaged[end] == L'A' ? L'B' : L'A';
    damaged[end - 1] = damaged[end - 1] == L'A' ? L'B' : L'A';
    struct Case {
        const char* what;
        std::wstring stored;  // empty: no "code" key at all
        std::string key;
    };
    // A value without the marker is taken as a plain code and normalised like a typed one, so 70
    // z's give 63 Z's. A value with the marker that cannot be unprotected gives an empty key; its
    // text is never used as a plain code.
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
        // A NULL value deletes the key from the section, so the last row does not see what the row
        // before it stored.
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

// A store that cannot reach its file must return 0, and a load from the same path must then give
// an empty key rather than leave the buffer as it was.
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
        SetSettingsPath(c.path);
        if (StorePairingCode(L"Pixel", L"abc") != 0) {
            printf("  %s: stored\n", c.what);
            CHECK(false);
        }
        char key[PairingKeySize];
        LoadPairingCode(L"Pixel", key);
        CHECK_STR(key, "");
    }
    // The failed store must not have created the missing folder on its way.
    CHECK_EQ(GetFileAttributesW((folder + L"\\missing").c_str()), INVALID_FILE_ATTRIBUTES);
    // A usable path makes storing work again at once, so an earlier failure leaves nothing behind
    // that blocks it.
    FreshSettings();
    CHECK_EQ(StorePairingCode(L"Pixel", L"abc"), 1);
}

TEST(empty_settings_path_skips_reads_and_writes) {
    // With no path the profile functions would use the Windows folder.
    settingsPath[0] = 0;
    WCHAR windowsIni[MAX_PATH];
    GetWindowsDirectoryW(windowsIni, MAX_PATH);
    wcscat(windowsIni, L"\\vantrel.ini");
    // The test ends by checking that this file does not exist, so a copy left over from before has
    // to go first.
    DeleteFileW(windowsIni);
    CHECK_EQ(WriteSetting(L"Pixel", L"address", L"10.0.0.1"), 0);
    WCHAR value[64];
    // The junk shows that a skipped read still empties the caller's buffer, besides returning 0.
    wcscpy(value, L"junk");
    CHECK_EQ(ReadSetting(L"Pixel", L"address", value, 64), 0);
    CHECK_WSTR(value, L"");
    WCHAR names[64];
    wcscpy(names, L"junk");
    CHECK_EQ(ReadSectionNames(names, 64), 0);
    CHECK_EQ(names[0], 0);
    CHECK_EQ(GetFileAttributesW(windowsIni), INVALID_FILE_ATTRIBUTES);
    // The system's own win.ini is checked as well, since a profile write that lost its path could
    // end up there.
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
    // Section and key names are matched without regard to case, although they were written as
    // "Pixel" and "address".
    CHECK_EQ(ReadSetting(L"pixel", L"ADDRESS", value, 64), 1);
    CHECK_WSTR(value, L"10.0.0.1");
    WCHAR names[256];
    DWORD used = ReadSectionNames(names, 256);
    // Each name is counted with its terminator: Pixel takes 6 and Tablet 7, which makes 13. The
    // extra zero that closes the list is not counted, and the second name starts at offset 6.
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
    // The names lie one after another, each with its terminator. The walk stops at the returned
    // length or at an empty name, whichever comes first.
    for (const wchar_t* p = sections; p < sections + used && *p != 0; p += wcslen(p) + 1) listed.push_back(p);
    REQUIRE(listed.size() == 4);
    index = 0;
    for (const wchar_t* name : names) {
        // The sections are expected in the order in which they were first written.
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
    // The profile function creates a missing file in the ANSI code page, which supplies the older
    // kind of file. Adding a code through WriteSetting must then leave the address readable.
    WritePrivateProfileStringW(L"Old Phone", L"address", L"10.213.0.70", old.c_str());
    SetSettingsPath(old);
    CHECK_EQ(WriteSetting(L"Old Phone", L"code", L"1234"), 1);
    CHECK_WSTR(ReadRaw(old, L"Old Phone", L"address").c_str(), L"10.213.0.70");
    settingsPath[0] = 0;
}

// A reader that opens the newest settings file over and over, as a profile
// read on another thread would, and counts the times it was shut out.
struct CreationWatch {
    // The reader indexes this list without a lock, so it must be complete before the thread starts
    // and must not change while it runs.
    std::vector<std::wstring> paths;
    volatile LONG current;  // index of the file being created, -1 when done
    // Only the reader thread changes the two counters once it runs. The test reads them after
    // waiting for that thread to end, so they need no interlocked access.
    LONG sharingViolations;
    LONG opened;
};

// Runs without a pause until current turns negative, to hit the short moment in which a file is
// being created as often as possible.
static DWORD WINAPI WatchCreation(void* context) {
    CreationWatch* w = (CreationWatch*)context;
    for (;;) {
        // Exchanging 0 for 0 changes nothing and serves as an atomic read of the index.
        LONG index = InterlockedCompareExchange(&w->current, 0, 0);
        if (index < 0) return 0;
        // The reader shares every kind of access so that it does not shut out the writer itself,
        // and OPEN_EXISTING keeps it from creating the file it is waiting for.
        HANDLE file = CreateFileW(w->paths[(size_t)index].c_str(), GENERIC_READ,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL, OPEN_EXISTING, 0, NULL);
        if (file != INVALID_HANDLE_VALUE) {
            w->opened++;
            CloseHandle(file);
        } else if (GetLastError() == ERROR_SHARING_VIOLATION) {
            // Other errors are passed over, because the file is often simply not there yet when
            // the reader tries it.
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
    SetSettingsPath(watch.paths[0]);
    HANDLE reader = CreateThread(NULL, 0, WatchCreation, &watch, 0, NULL);
    REQUIRE(reader != NULL);
    int written = 0;
    for (int i = 0; i < Files; i++) {
        SetSettingsPath(watch.paths[(size_t)i]);
        // The index is published before the write, so the reader can already be trying this path
        // when the file comes into being.
        InterlockedExchange(&watch.current, i);
        written += WriteSetting(L"Pixel", L"address", L"10.0.0.1");
    }
    // The thread holds a pointer to watch, which lives on this stack frame. It is told to stop and
    // waited for before the results are read and the frame goes away.
    InterlockedExchange(&watch.current, -1);
    WaitForSingleObject(reader, INFINITE);
    CloseHandle(reader);
    settingsPath[0] = 0;
    // A successful write returns 1, so the sum equals the number of files only if none failed.
    CHECK_EQ(written, Files);
    // The reader got in at all, or it would prove nothing.
    CHECK(watch.opened > 0);
    CHECK_EQ(watch.sharingViolations, 0);
}

// Writes text as the whole settings file, in UTF-16 with its byte-order mark.
static int WriteRawSettings(const std::wstring& path, const std::wstring& text) {
    // The file is opened without sharing and replaces whatever was there. The handle is closed on
    // both the good and the failed write, so that the reads that follow can open it.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    static const BYTE byteOrderMark[2] = {0xFF, 0xFE};
    DWORD written = 0;
    // The mark has to come first, since the profile functions use it to recognise the file as
    // UTF-16.
    BOOL ok = WriteFile(file, byteOrderMark, 2, &written, NULL) &&
              WriteFile(file, text.data(), (DWORD)(text.size() * sizeof(wchar_t)), &written, NULL);
    CloseHandle(file);
    return ok ? 1 : 0;
}

TEST(a_phone_section_read_once_gives_what_each_value_read_gives) {
    // The expected values are stated by hand; the profile functions' own
    // reads of each value must agree with them and with the one-pass read.
    std::wstring many;
    // These lines come to more than 8,000 characters and stand before the address and code, so
    // both lie far into the section.
    for (int i = 0; i < 300; i++) many += L"note" + std::to_wstring(i) + L"=a hand-written line\r\n";
    struct Case {
        const char* what;
        std::wstring file;
        std::wstring address;
        std::wstring code;
        // Is 1 when the first section for the phone holds an address or code name, even one with
        // an empty value or none, and 0 otherwise.
        int found;
    };
    const Case cases[] = {
        {"as the plug-in writes it", L"[Pixel]\r\naddress=10.0.0.1\r\ncode=dpapi:QUJD\r\n", L"10.0.0.1",
         L"dpapi:QUJD", 1},
        {"blanks around names and values, names in any case",
         L"[Pixel]\r\n  Address  =  10.0.0.2  \r\nCODE\t=\tab cd\t\r\n", L"10.0.0.2", L"ab cd", 1},
        {"one pair of quotes", L"[Pixel]\r\naddress=\"10.0.0.3\"\r\ncode='x y'\r\n", L"10.0.0.3", L"x y", 1},
        {"quotes that do not match", L"[Pixel]\r\naddress=\"10.0.0.4\r\ncode=\"a'\r\n", L"\"10.0.0.4", L"\"a'", 1},
        {"a lone quote and an empty pair", L"[Pixel]\r\naddress=\"\r\ncode=\"\"\r\n", L"\"", L"", 1},
        {"the first of two equal names", L"[Pixel]\r\ncode=first\r\nCode=second\r\naddress=10.0.0.5\r\n",
         L"10.0.0.5", L"first", 1},
        {"the first of two equal sections",
         L"[Pixel]\r\naddress=10.0.0.6\r\n[Other]\r\ncode=other\r\n[pixel]\r\ncode=later\r\n", L"10.0.0.6", L"", 1},
        {"a name without a value hides a later one", L"[Pixel]\r\ncode\r\ncode=later\r\naddress=10.0.0.7\r\n",
         L"10.0.0.7", L"", 1},
        {"comments and other names", L"[Pixel]\r\n;code=commented\r\nnote=hi\r\ncode=real\r\n", L"", L"real", 1},
        {"an equals sign inside the value", L"[Pixel]\r\ncode=a=b\r\naddress=\r\n", L"", L"a=b", 1},
        {"a value longer than its buffer is cut", L"[Pixel]\r\naddress=" + std::wstring(100, L'9') + L"\r\n",
         std::wstring(63, L'9'), L"", 1},
        {"a section too large for one read", L"[Pixel]\r\n" + many + L"address=10.0.0.8\r\ncode=late\r\n",
         L"10.0.0.8", L"late", 1},
        {"only other names", L"[Pixel]\r\nnote=hi\r\n", L"", L"", 0},
        {"no section for the phone", L"[Other]\r\naddress=10.0.0.9\r\ncode=x\r\n", L"", L"", 0},
        {"no file at all", L"", L"", L"", 0},
    };
    for (const Case& c : cases) {
        std::wstring ini = FreshSettings();
        // The file is removed so that the row with empty text really runs without one; the other
        // rows write theirs whole.
        DeleteFileW(ini.c_str());
        if (!c.file.empty()) REQUIRE(WriteRawSettings(ini, c.file));
        WCHAR address[64], code[StoredCodeSize];
        wcscpy(address, L"junk");
        // Both buffers start with junk, so the rows that find nothing also prove that the outputs
        // are emptied.
        wcscpy(code, L"junk");
        int found = ReadPhoneSettings(L"Pixel", address, 64, code, StoredCodeSize);
        // ReadRaw has a much larger buffer than the 64 characters given to the one-pass read, so
        // its result is cut to 63, leaving out the terminator. The address of 100 nines then
        // compares equal on both sides.
        std::wstring eachAddress = ReadRaw(ini, L"Pixel", L"address").substr(0, 63);
        std::wstring eachCode = ReadRaw(ini, L"Pixel", L"code");
        if (found != c.found || address != c.address || code != c.code || eachAddress != c.address ||
            eachCode != c.code) {
            printf("  %s: found %d, address \"%ls\" (each: \"%ls\"), code \"%ls\" (each: \"%ls\")\n", c.what, found,
                   address, eachAddress.c_str(), code, eachCode.c_str());
            CHECK(false);
        }
    }
}

// The genuine function's address, needed both to pass counted calls on and to restore the import
// at the end.
static FARPROC realUnprotect;
static volatile LONG unprotectCalls;

// Stands in for CryptUnprotectData: it counts the call and passes all arguments on, so results
// stay real. Callers reach it through the swapped import, so its signature and calling convention
// must match the original exactly.
static BOOL WINAPI CountedUnprotect(DATA_BLOB* sealed, LPWSTR* description, DATA_BLOB* entropy, PVOID reserved,
                                    CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* plain) {
    InterlockedIncrement(&unprotectCalls);
    typedef BOOL(WINAPI * Unprotect)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                     DATA_BLOB*);
    return ((Unprotect)(void*)realUnprotect)(sealed, description, entropy, reserved, prompt, flags, plain);
}

// Hands the value straight to KeyFromStoredCode, with no settings file involved, so the calls
// counted around it belong to this one value.
static std::string KeyOf(const std::wstring& stored) {
    char key[PairingKeySize];
    memset(key, 0x55, sizeof key);
    KeyFromStoredCode(stored.c_str(), key);
    return key;
}

// Gives an empty string when protecting fails.
static std::wstring Protected(const wchar_t* code) {
    WCHAR value[StoredCodeSize];
    if (!ProtectCode(code, value, StoredCodeSize)) return L"";
    return value;
}

TEST(a_stored_code_is_unprotected_once_per_stored_value) {
    realUnprotect = GetProcAddress(GetModuleHandleW(L"crypt32.dll"), "CryptUnprotectData");
    FARPROC counted = (FARPROC)(void*)CountedUnprotect;
    REQUIRE(realUnprotect != NULL && SwapImport(realUnprotect, counted) >= 1);
    // Keys remembered from earlier tests would make the first counts too low, so the memory starts
    // empty.
    ForgetKeys();
    std::wstring one = Protected(L"code-one");
    std::wstring oneAgain = Protected(L"code-one");  // the same code, a fresh value
    std::wstring damaged = one;
    size_t end = damaged.find_last_not_of(L'=');
    damaged[end] = damaged[end] == L'A' ? L'B' : L'A';
    damaged[end - 1] = damaged[end - 1] == L'A' ? L'B' : L'A';
    std::wstring others[RememberedKeyCount];
    for (int i = 0; i < RememberedKeyCount; i++) others[i] = Protected((L"other-" + std::to_wstring(i)).c_str());
    struct Step {
        const char* what;
        const std::wstring* stored;
        const char* key;
        int unprotects;  // calls this step adds
    };
    // The order of the steps matters, as each count depends on what was remembered before. Memory
    // goes by the stored text, not the code, so a fresh value of the same code costs a call. Age
    // runs from when a value was first remembered: using "one" again halfway does not save it from
    // being dropped once the fifth good value arrives. Failed values take no place.
    const Step steps[] = {
        {"first use", &one, "CODEONE", 1},
        {"used again", &one, "CODEONE", 0},
        {"a fresh value of the same code", &oneAgain, "CODEONE", 1},
        {"a damaged value", &damaged, "", 1},
        {"the damaged value again: failures are not remembered", &damaged, "", 1},
        {"another code", &others[0], "OTHER0", 1},
        {"the first is still remembered", &one, "CODEONE", 0},
        {"more codes", &others[1], "OTHER1", 1},
        {"and more", &others[2], "OTHER2", 1},
        // one, oneAgain, others 0 to 2: five values, so the oldest (one) went.
        {"the oldest value was forgotten", &one, "CODEONE", 1},
        {"a plain code needs no unprotecting", nullptr, "PLAIN12", 0},
    };
    for (const Step& step : steps) {
        // The counter is never reset, so each step looks at the difference it makes.
        LONG before = unprotectCalls;
        std::string key = KeyOf(step.stored != nullptr ? *step.stored : std::wstring(L"plain-12"));
        int added = (int)(unprotectCalls - before);
        if (key != step.key || added != step.unprotects) {
            printf("  %s: key \"%s\", %d unprotect call(s)\n", step.what, key.c_str(), added);
            CHECK(false);
        }
    }
    // The value checked next was remembered a moment ago, so the one new call shows that
    // forgetting really emptied the memory.
    ForgetKeys();
    LONG before = unprotectCalls;
    CHECK(KeyOf(others[2]) == "OTHER2");
    CHECK_EQ((int)(unprotectCalls - before), 1);

    // Pairing again stores a fresh value, whose key replaces the old one.
    FreshSettings();
    REQUIRE(StorePairingCode(L"Pixel", L"old-code"));
    char key[PairingKeySize];
    LoadPairingCode(L"Pixel", key);
    CHECK_STR(key, "OLDCODE");
    REQUIRE(StorePairingCode(L"Pixel", L"new-code"));
    LoadPairingCode(L"Pixel", key);
    CHECK_STR(key, "NEWCODE");
    // The import is put back, or later tests would keep calling through the counter.
    REQUIRE(SwapImport(counted, realUnprotect) >= 1);
}
