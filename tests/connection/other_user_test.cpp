// A pairing code protected by another Windows user: run by other_user.sh,
// which stores it in the file named by VANTREL_OTHER_USER_INI first.
#include <windows.h>
#include <stdlib.h>
#include <string>

#include "connection/settings.h"
#include "plugin/plugin_state.h"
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
    wcscpy(settingsPath, ini.c_str());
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
