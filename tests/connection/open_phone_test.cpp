// Opening a phone for a host path: remembered address and code, rediscovery,
// the messages of both variants and the pairing-code prompt. White-box: the
// settings path and the host callbacks are set directly.
#include <windows.h>
#include <string.h>
#include <string>
#include <vector>

#include "connection/protocol.h"
#include "connection/settings.h"
#include "host_state.h"
#include "plugin/plugin_state.h"
#include "responder_client.h"
#include "test_phone.h"
#include "vtest.h"

static const char* const RememberedAddress = "127.0.4.3";  // test phone at the remembered address
// Wide, unlike its neighbours, because it goes straight into the settings file; the others are
// handed to the test phone or the responder.
static const wchar_t* const DeadAddress = L"127.0.4.9";    // nothing listens there
static const char* const MovedAddress = "10.213.0.41";     // where rediscovery finds the phone
static const char* const SilentAddress = "10.213.0.42";    // answers discovery, no TCP listener

// An operation logs this short line, while a listing shows the longer UnreachableBox text.
static const wchar_t* const Unreachable = L"Pixel cannot be reached. Is the app started on the phone?";
static const wchar_t* const WrongCode = L"Pixel: the pairing code is wrong. Open the phone's folder again.";
static const wchar_t* const UnreachableBox =
    L"Pixel cannot be reached.\nStart the Vantrel app on the phone and check that it is on the same Wi-Fi.";
static const wchar_t* const Prompt = L"Pairing code shown on the phone:";

// Sockets from the first test on, whichever runs first.
[[maybe_unused]] static const int winsockStarted = WinsockStart();

static void SetIni(const wchar_t* section, const wchar_t* key, const wchar_t* value) {
    WritePrivateProfileStringW(section, key, value, settingsPath);
}

static std::wstring GetIni(const wchar_t* section, const wchar_t* key) {
    wchar_t value[4096];
    GetPrivateProfileStringW(section, key, L"", value, 4096, settingsPath);
    return value;
}

// Stores nothing when the protection fails; a test then meets a section without a code.
static void StoreCode(const wchar_t* section, const wchar_t* code) {
    WCHAR sealed[2048];
    if (ProtectCode(code, sealed, 2048)) SetIni(section, L"code", sealed);
}

// Reads through LoadPairingCode, so the result is the code in the form used for pairing and not
// the stored text: "abc-123" comes back as "ABC123".
static std::string KeyOf(const wchar_t* section) {
    char key[PairingKeySize];
    LoadPairingCode(section, key);
    return key;
}

// A native discovery responder that answers every query to
// 255.255.255.255 with "VTR1!" + name from the address from.
static int StartReplies(Responder* responder, const char* from, const char* name) {
    // On each path that returns 0 the responder is not running, so callers stop it only after a 1.
    if (!StartResponder(responder)) return 0;
    std::vector<ScriptedReply> replies = {{from, ReplyFor(name), 0}};
    if (ArmResponder(responder, replies, 1, 1)) return 1;
    StopResponder(responder);
    return 0;
}

// Queries seen since the responder was armed; stops it.
static int FinishReplies(Responder* responder) {
    // The report is taken before the stop, while the responder still exists.
    int queries = (int)ReportResponder(responder).size();
    StopResponder(responder);
    return queries;
}

// The test phone at phoneAt and a responder that answers for "Pixel" from
// MovedAddress. Returns 0, with neither left running, when one cannot start.
static int StartPhoneAndReplies(TestPhone** phone, Responder* responder, const char* phoneAt) {
    *phone = TestPhoneStart(TestPhoneScriptFor(phoneAt, "Pixel", "K1"));
    // Started even when the phone did not start; the two results are judged together below.
    int replying = StartReplies(responder, MovedAddress, "Pixel");
    if (*phone != NULL && replying) return 1;
    TestPhoneFinish(*phone);
    // Only when replying, because StartReplies has already stopped a responder that it could not
    // arm.
    if (replying) StopResponder(responder);
    return 0;
}

// An operation never prompts. With a phone at the remembered address it makes one connection and
// either succeeds silently or logs one line.
TEST(operation_at_the_remembered_address) {
    struct Case {
        const char* what;
        const wchar_t* plainCode;      // written as typed into the file, or NULL
        const wchar_t* protectedCode;  // stored protected, or NULL
        const char* phoneCode;
        int connects;
        const wchar_t* logged;         // NULL: nothing logged
    };
    // The codes are compared after case, spaces and dashes are dropped: "ab c1 23" becomes ABC123
    // and matches, while "abc-124" becomes ABC124 and does not. The last case has nothing left and
    // must end like a missing code.
    static const Case cases[] = {
        {"protected code", NULL, L"abc-123", "ABC123", 1, NULL},
        {"plain code in the file", L"ab c1 23", NULL, "ABC123", 1, NULL},
        {"wrong code", NULL, L"abc-124", "ABC123", 0, WrongCode},
        {"no code", NULL, NULL, "ABC123", 0, WrongCode},
        {"code of dropped characters only", L"-- \u00fc --", NULL, "ABC123", 0, WrongCode},
    };
    for (const Case& c : cases) {
        FreshSettings();
        // Both forms go to the same key, so a case gives at most one of them.
        if (c.plainCode) SetIni(L"Pixel", L"code", c.plainCode);
        if (c.protectedCode) StoreCode(L"Pixel", c.protectedCode);
        TestPhone* phone = StartRememberedPhone("Pixel", RememberedAddress, c.phoneCode);
        REQUIRE(phone != NULL);
        // A responder that would show any rediscovery.
        Responder responder;
        // The phone is finished before the test gives up, since REQUIRE may leave at once.
        if (!StartReplies(&responder, MovedAddress, "Pixel")) {
            TestPhoneFinish(phone);
            REQUIRE(false);
        }
        StateOpen open = OpenThroughState(StateOpenOperation, L"\\Pixel\\DCIM\\a.jpg");
        std::vector<TestPhoneRecord> records = TestPhoneFinish(phone);
        int queries = FinishReplies(&responder);
        // One connection is expected even without a code, because the phone's greeting is read
        // before the code matters. No query may be seen: a wrong code is no reason to search for
        // the phone elsewhere, and the remembered address stays.
        int ok = open.connected == (c.connects != 0) && records.size() == 1 && open.requests.empty() &&
                 queries == 0 && GetIni(L"Pixel", L"address") == L"127.0.4.3";
        if (c.logged) {
            ok = ok && open.lines.size() == 1 && open.lines[0] == c.logged;
        } else {
            // records[0] is safe to read here only because ok already includes that there is
            // exactly one record.
            ok = ok && open.lines.empty() && strcmp(open.phonePath, "/DCIM/a.jpg") == 0 && records[0].proofVerified;
        }
        if (!ok) {
            printf("  %s: socket %d, %u log lines, %d queries\n", c.what, open.connected,
                   (unsigned)open.lines.size(), queries);
            CHECK(false);
        }
    }
}

// When the remembered address fails, discovery looks for a phone of the requested name. The new
// address is saved once a phone greets there, whether or not the pairing succeeds; an answer
// without a listener leaves the old address.
TEST(rediscovery_after_an_unreachable_address) {
    struct Case {
        const char* what;
        const wchar_t* remembered;  // NULL: no address in the section
        const char* replyFrom;      // responder's reply source, NULL: no responder
        const char* replyName;
        const char* phoneAt;        // test phone address, NULL: none
        const wchar_t* code;        // stored protected
        int connects;
        const wchar_t* addressAfter;
        const wchar_t* logged;
    };
    // Letter case does not matter when names are compared, so "PIXEL" answers for "Pixel".
    // "Tablet" does not, and its address must be neither used nor saved. The garbage address goes
    // through the same search and is kept as it was when nobody answers.
    static const Case cases[] = {
        {"moved, code right", L"127.0.4.9", MovedAddress, "Pixel", MovedAddress, L"K1", 1, L"10.213.0.41", NULL},
        {"moved, other letter case", L"127.0.4.9", MovedAddress, "PIXEL", MovedAddress, L"K1", 1, L"10.213.0.41",
         NULL},
        {"moved, code wrong: address kept all the same", L"127.0.4.9", MovedAddress, "Pixel", MovedAddress, L"K2", 0,
         L"10.213.0.41", WrongCode},
        {"no section yet", NULL, MovedAddress, "Pixel", MovedAddress, L"K1", 1, L"10.213.0.41", NULL},
        {"another phone answers", L"127.0.4.9", MovedAddress, "Tablet", NULL, L"K1", 0, L"127.0.4.9", Unreachable},
        {"found, but nothing listens there", L"127.0.4.9", SilentAddress, "Pixel", NULL, L"K1", 0, L"127.0.4.9",
         Unreachable},
        {"nobody answers", L"127.0.4.9", NULL, NULL, NULL, L"K1", 0, L"127.0.4.9", Unreachable},
        {"garbage address", L"not an address", NULL, NULL, NULL, L"K1", 0, L"not an address", Unreachable},
    };
    for (const Case& c : cases) {
        FreshSettings();
        if (c.remembered) SetIni(L"Pixel", L"address", c.remembered);
        // Stored in every case, so without a remembered address the section holds the code alone.
        StoreCode(L"Pixel", c.code);
        TestPhone* phone = c.phoneAt ? TestPhoneStart(TestPhoneScriptFor(c.phoneAt, "Pixel", "K1")) : NULL;
        Responder responder;
        // Without a reply source StartReplies is skipped, and responder must not be touched
        // afterwards.
        int replying = c.replyFrom != NULL && StartReplies(&responder, c.replyFrom, c.replyName);
        // Compares what runs with what the case asked for: a phone or responder that is missing
        // counts as a failed setup, one that was not wanted does not.
        if ((phone != NULL) != (c.phoneAt != NULL) || replying != (c.replyFrom != NULL)) {
            TestPhoneFinish(phone);
            if (replying) StopResponder(&responder);
            REQUIRE(false);
        }
        StateOpen open = OpenThroughState(StateOpenOperation, L"\\Pixel");
        std::vector<TestPhoneRecord> records = TestPhoneFinish(phone);
        int queries = replying ? FinishReplies(&responder) : 0;
        std::wstring addressAfter = GetIni(L"Pixel", L"address");
        // Where a responder runs, at least one query must have reached it; this shows that the
        // address came from discovery. A phone that runs must have had exactly one connection.
        int ok = open.connected == (c.connects != 0) && addressAfter == c.addressAfter &&
                 (c.replyFrom == NULL || queries > 0) && records.size() == (c.phoneAt ? 1u : 0u);
        if (c.logged) {
            ok = ok && open.lines.size() == 1 && open.lines[0] == c.logged;
        } else {
            ok = ok && open.lines.empty() && strcmp(open.phonePath, "/") == 0;
        }
        if (!ok) {
            printf("  %s: socket %d, address \"%ls\", %u log lines, %d queries\n", c.what, open.connected,
                   addressAfter.c_str(), (unsigned)open.lines.size(), queries);
            for (const std::wstring& line : open.lines) printf("    \"%ls\"\n", line.c_str());
            CHECK(false);
        }
        // The section is the one requested, not a second one spelled as the phone answered.
        WCHAR names[256];
        DWORD used = ReadSectionNames(names, 256);
        // Five letters and their terminator make 6; a second section such as "PIXEL" would make
        // the count larger.
        CHECK(used == 6 && wcscmp(names, L"Pixel") == 0);
    }
}

TEST(paths_without_a_phone_name_open_nothing) {
    FreshSettings();
    Responder responder;
    // Runs through all three opens, so that the single count at the end covers any query sent by
    // one of them.
    REQUIRE(StartReplies(&responder, MovedAddress, "Pixel"));
    const struct {
        StateOpenKind kind;
        const wchar_t* hostPath;
    } opens[] = {
        {StateOpenOperation, L"\\"},
        {StateOpenListing, L""},
        {StateOpenListing, L"\\\\"},
    };
    for (const auto& o : opens) {
        StateOpen open = OpenThroughState(o.kind, o.hostPath);
        // phonePath still holds its mark, so the split wrote nothing there.
        int ok = !open.connected && open.lines.empty() && open.requests.empty() &&
                 strcmp(open.phonePath, "untouched") == 0;
        if (!ok) {
            printf("  \"%ls\": socket %d, %u log lines, %u requests, phone path \"%s\"\n", o.hostPath, open.connected,
                   (unsigned)open.lines.size(), (unsigned)open.requests.size(), open.phonePath);
            CHECK(false);
        }
    }
    CHECK_EQ(FinishReplies(&responder), 0);
}

// Neither a phone nor a responder runs, so both the remembered address and the search fail.
TEST(listing_shows_an_unreachable_phone_in_a_box) {
    FreshSettings();
    SetIni(L"Pixel", L"address", DeadAddress);
    StoreCode(L"Pixel", L"K1");
    StateOpen open = OpenThroughState(StateOpenListing, L"\\Pixel\\DCIM");
    CHECK(!open.connected);
    // ShowError logs a message before it shows it, so the same text is expected once as a line and
    // once as a box.
    REQUIRE(open.lines.size() == 1);
    CHECK_WSTR(open.lines[0].c_str(), UnreachableBox);
    REQUIRE(open.requests.size() == 1);
    CHECK_EQ(open.requests[0].type, 8);
    CHECK_WSTR(open.requests[0].title.c_str(), L"Vantrel");
    CHECK_WSTR(open.requests[0].text.c_str(), UnreachableBox);
}

// A listing asks for the code again after each refusal until the phone accepts, the user cancels
// or the answer is empty.
TEST(listing_prompt_loop) {
    struct Case {
        const char* what;
        const wchar_t* stored;              // protected code before, NULL: none
        std::vector<const wchar_t*> answers;  // queued; after them every prompt is cancelled
        int connects;
        int prompts;
        int phoneConnections;
        const char* keyAfter;
    };
    // The first connection uses the stored code, and each answer that is not empty adds one more.
    // In the second case "nope", "wrong" and "ABC 123" make 3 connections with 2 prompts. "- -" is
    // not empty as typed, so it is saved and tried, and only the second prompt is cancelled.
    // Cancelling at once leaves the stored code as it was, hence "NOPE".
    const Case cases[] = {
        {"no code, then right", NULL, {L"abc-123"}, 1, 1, 2, "ABC123"},
        {"wrong stored, wrong typed, right typed", L"nope", {L"wrong", L"ABC 123"}, 1, 2, 3, "ABC123"},
        {"cancelled", L"nope", {}, 0, 1, 1, "NOPE"},
        {"empty answer", NULL, {L""}, 0, 1, 1, ""},
        {"answer of dropped characters, then cancel", NULL, {L"- -"}, 0, 2, 2, ""},
    };
    for (const Case& c : cases) {
        FreshSettings();
        if (c.stored) StoreCode(L"Pixel", c.stored);
        // The phone is told how many connections to serve, since each try opens a new one.
        TestPhone* phone = StartRememberedPhone("Pixel", RememberedAddress, "ABC123", c.phoneConnections);
        REQUIRE(phone != NULL);
        StateOpen open = OpenThroughState(StateOpenListing, L"\\Pixel\\", c.answers);
        std::vector<TestPhoneRecord> records = TestPhoneFinish(phone);
        int promptsOk = (int)open.requests.size() == c.prompts;
        for (const HostRequest& r : open.requests) {
            // 64 is AskAnswerSize, the room that AskText offers for the answer.
            promptsOk = promptsOk && r.type == 0 && r.title == L"Vantrel" && r.text == Prompt && r.maxLen == 64;
        }
        std::string keyAfter = KeyOf(L"Pixel");
        // No log line may appear, not even after a refused code: in a listing the prompt takes the
        // place of the message.
        int ok = open.connected == (c.connects != 0) && promptsOk && open.lines.empty() &&
                 (int)records.size() == c.phoneConnections && keyAfter == c.keyAfter;
        if (!ok) {
            printf("  %s: socket %d, %u requests, %u log lines, %u connections, key \"%s\"\n", c.what,
                   open.connected, (unsigned)open.requests.size(), (unsigned)open.lines.size(),
                   (unsigned)records.size(), keyAfter.c_str());
            CHECK(false);
        }
    }
    // The typed text is what stays remembered, protected.
    std::wstring stored = GetIni(L"Pixel", L"code");
    // Settings are made fresh for each case, so this reads what the last one left. Its text "- -"
    // gives an empty key but was still stored, with the six-character prefix that marks a
    // protected value.
    CHECK(stored.compare(0, 6, L"dpapi:") == 0);
}

TEST(listing_reports_a_code_that_cannot_be_saved) {
    // The phone greets (found by rediscovery, since no address can be read),
    // the code is missing, and the typed answer cannot be written: one box,
    // and the attempt ends instead of asking for ever.
    std::wstring missingFolder = std::wstring(VTestScratchDir()) + L"\\missing\\vantrel.ini";
    struct Case {
        const char* what;
        std::wstring path;
        std::wstring shownPath;
    };
    // Without a settings path there is no full path to show, so the message names the bare file.
    const Case cases[] = {
        {"folder missing", missingFolder, missingFolder},
        {"no settings path", L"", L"vantrel.ini"},
    };
    for (const Case& c : cases) {
        SetSettingsPath(c.path);
        TestPhone* phone;
        Responder responder;
        // On failure neither the phone nor the responder is left running, so nothing has to be
        // stopped first.
        REQUIRE(StartPhoneAndReplies(&phone, &responder, MovedAddress));
        // The second answer is bait: if the loop went on after the failed save, it would be taken
        // and more than two requests would be recorded.
        StateOpen open = OpenThroughState(StateOpenListing, L"\\Pixel", {L"K1", L"K1"});
        TestPhoneFinish(phone);
        FinishReplies(&responder);
        std::wstring expected = L"The pairing code cannot be saved: " + c.shownPath + L" cannot be written.";
        const std::vector<HostRequest>& requests = open.requests;
        // The prompt has to come first and the message second; the same message is also the only
        // log line.
        int ok = !open.connected && open.lines.size() == 1 && open.lines[0] == expected && requests.size() == 2 &&
                 requests[0].type == 0 && requests[1].type == 8 && requests[1].text == expected;
        if (!ok) {
            printf("  %s: socket %d, %u log lines, %u requests\n", c.what, open.connected, (unsigned)open.lines.size(),
                   (unsigned)requests.size());
            for (const std::wstring& line : open.lines) printf("    \"%ls\"\n", line.c_str());
            CHECK(false);
        }
    }
}

TEST(refused_host_paths_fail_before_any_contact) {
    // The phone of the first 63 characters, and the phone whose rest is
    // refused, are both remembered at the test phone with the right code, and
    // a responder answers for both: a cut name or a cut path would reach one.
    const std::wstring name63(63, L'n');
    // The rest starts at the backslash after the name, so it has 1 + 2047 = 2048 units, one more
    // than SplitPhonePath takes.
    const std::wstring longRest = L"\\Pixel\\" + std::wstring(2047, L'x');
    std::wstring loneSurrogate = L"\\Pixel\\DCIM\\a";
    loneSurrogate += (wchar_t)0xDC00;
    struct Case {
        const char* what;
        std::wstring hostPath;
        const wchar_t* logged;  // NULL: nothing logged
    };
    // A name that is too long is not copied by SplitPhonePath, so there is no name to put into a
    // message and nothing is logged. The other two refusals concern the rest, and the name is
    // known.
    const Case cases[] = {
        {"first component of 64 characters", L"\\" + name63 + L"n\\DCIM", NULL},
        {"first component of 70 characters, nothing after it", L"\\" + name63 + L"nnnnnnn", NULL},
        {"rest too long", longRest, L"Pixel: the path is too long for the phone."},
        {"rest with a lone surrogate", loneSurrogate,
         L"Pixel: the path holds a character that cannot be sent to the phone."},
    };
    // Both kinds of open must refuse alike; a listing, too, only logs here and shows no box.
    for (int listing = 0; listing < 2; listing++) {
        for (const Case& c : cases) {
            FreshSettings();
            // The shortened name and "Pixel" would both connect with this address and code, so a
            // missing connection can only come from the refusal.
            for (const std::wstring& name : {name63, std::wstring(L"Pixel")}) {
                SetIni(name.c_str(), L"address", L"127.0.4.3");
                StoreCode(name.c_str(), L"K1");
            }
            TestPhone* phone;
            Responder responder;
            REQUIRE(StartPhoneAndReplies(&phone, &responder, RememberedAddress));
            StateOpen open =
                OpenThroughState(listing ? StateOpenListing : StateOpenOperation, c.hostPath.c_str());
            std::vector<TestPhoneRecord> records = TestPhoneFinish(phone);
            int queries = FinishReplies(&responder);
            const std::vector<std::wstring>& lines = open.lines;
            // No connection, no query and no prompt: the path is refused before the settings or
            // the network could lead to a phone.
            int ok = !open.connected && records.empty() && queries == 0 && open.requests.empty() &&
                     strcmp(open.phonePath, "untouched") == 0;
            ok = ok && (c.logged == NULL ? lines.empty() : lines.size() == 1 && lines[0] == c.logged);
            if (!ok) {
                printf("  %s (%s): socket %d, %u connections, %d queries, %u requests, %u log lines\n", c.what,
                       listing ? "listing" : "operation", open.connected, (unsigned)records.size(), queries,
                       (unsigned)open.requests.size(), (unsigned)lines.size());
                for (const std::wstring& line : lines) printf("    \"%ls\"\n", line.c_str());
                CHECK(false);
            }
        }
    }
}
