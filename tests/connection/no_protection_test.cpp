// The pairing-code prompt when the data protection itself fails. Started by
// no_protection.sh with the provider library that the protection needs turned
// off for this process only, so that CryptProtectData fails as it would for
// a user without a usable key.
#include <windows.h>
#include <string>
#include <vector>

#include "connection/settings.h"
#include "host_state.h"
#include "plugin/plugin_state.h"
#include "vtest.h"

static const char* const PhoneAddress = "127.0.4.21";

TEST(a_code_that_cannot_be_protected_is_named_so) {
    REQUIRE(WinsockStart());
    // Without this the test would show nothing: the protection must fail here.
    WCHAR sealed[2048];
    REQUIRE(!ProtectCode(L"K1", sealed, 2048));

    FreshSettings();
    TestPhone* phone = StartRememberedPhone("Pixel", PhoneAddress, "K1");
    REQUIRE(phone != NULL);
    StateOpen open = OpenThroughState(StateOpenListing, L"\\Pixel", {L"K1", L"K1"});
    TestPhoneFinish(phone);

    // One prompt, then one message that says what failed, and no loop.
    const std::wstring expected = L"The pairing code cannot be saved: it cannot be protected for this Windows user.";
    CHECK(!open.connected);
    REQUIRE(open.lines.size() == 1);
    CHECK_WSTR(open.lines[0].c_str(), expected.c_str());
    REQUIRE(open.requests.size() == 2);
    CHECK_EQ(open.requests[0].type, 0);
    CHECK_EQ(open.requests[1].type, 8);
    CHECK_WSTR(open.requests[1].text.c_str(), expected.c_str());
    wchar_t code[64];
    GetPrivateProfileStringW(L"Pixel", L"code", L"", code, 64, settingsPath);
    CHECK_WSTR(code, L"");
}
