// A pairing code protected by another Windows user: run by other_user.sh,
// which stores it in the file named by VANTREL_OTHER_USER_INI first.
#include <windows.h>
#include <stdlib.h>
#include <string>

#include "connection/settings.h"
#include "host_state.h"
#include "vtest.h"

static std::wstring OtherUserIni(void) {
    const char* path = getenv("VANTREL_OTHER_USER_INI");
    if (path == NULL) return L"";
    WCHAR wide[MAX_PATH];
    if (MultiByteToWideChar(CP_UTF8, 0, path, -1, wide, MAX_PATH) == 0) return L"";
    return wide;
}

TEST(code_protected_by_another_user_counts_as_no_code) {
    std::wstring ini = OtherUserIni();
    REQUIRE(!ini.empty());
    SetSettingsPath(ini);
    WCHAR stored[2048];
    GetPrivateProfileStringW(L"Pixel", L"code", L"", stored, 2048, ini.c_str());
    CHECK(wcsncmp(stored, L"dpapi:", 6) == 0);
    char key[PairingKeySize];
    LoadPairingCode(L"Pixel", key);
    CHECK_STR(key, "");
    WCHAR back[64];
    CHECK_EQ(UnprotectCode(stored, back, 64), 0);
    // This user's own value for the same code does read back.
    WCHAR own[2048];
    REQUIRE(ProtectCode(L"ABC123", own, 2048));
    CHECK_EQ(UnprotectCode(own, back, 64), 1);
    CHECK_WSTR(back, L"ABC123");
}

TEST(listing_asks_and_the_answer_replaces_the_other_users_code) {
    std::wstring ini = OtherUserIni();
    REQUIRE(!ini.empty());
    SetSettingsPath(ini);
    REQUIRE(WinsockStart());
    WCHAR before[2048];
    GetPrivateProfileStringW(L"Pixel", L"code", L"", before, 2048, ini.c_str());
    TestPhone* phone = StartRememberedPhone("Pixel", "127.0.4.4", "ABC123", 2);
    REQUIRE(phone != NULL);
    StateOpen open = OpenThroughState(StateOpenListing, L"\\Pixel", {L"abc 123"});
    std::vector<TestPhoneRecord> records = TestPhoneFinish(phone);
    CHECK(open.connected);
    CHECK_EQ(open.requests.size(), 1);
    // The first try sent no proof: the other user's value gave no key.
    REQUIRE(records.size() == 2);
    CHECK_EQ(records[0].clientBytes, 0);
    CHECK(records[1].proofVerified);
    WCHAR after[2048];
    GetPrivateProfileStringW(L"Pixel", L"code", L"", after, 2048, ini.c_str());
    CHECK(wcscmp(before, after) != 0);
    WCHAR back[64];
    CHECK_EQ(UnprotectCode(after, back, 64), 1);
    CHECK_WSTR(back, L"abc 123");
}
