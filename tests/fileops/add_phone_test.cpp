// FsExecuteFileW and the "Add phone by address" dialog through the DLL.
#include "fileops_support.h"
#include "vtest.h"

// The whole 127.x.x.x range is loopback, so the scripted phone can have an address of its own
// without any network setup.
static const char* const PhoneAddress = "127.0.5.4";
static const char* const SilentAddress = "127.0.5.9";  // nothing listens here
// The spelling is exact: the cases below expect other capitals or a trailing backslash not to be
// taken for the entry.
static const wchar_t* const EntryPath = L"\\Add phone by address";
static const wchar_t* const Prompt = L"Address shown on the phone (for example 192.168.1.50):";
// Expected twice for one failed attempt, as a message box text and as a log line.
static const wchar_t* const NobodyText = L"No Vantrel app answers at this address.";

enum { PathBufferSize = 260 };

// The API fills the buffer with names that each end in a zero, and one more zero after the last.
// For "Pixel", "Tab" the index goes 0, 6, 10 and stops there. An ini file without sections gives
// an empty list.
static std::vector<std::wstring> SectionNames(const TestHost* host) {
    wchar_t buffer[4096];
    DWORD n = GetPrivateProfileSectionNamesW(buffer, 4096, host->iniPath.c_str());
    std::vector<std::wstring> names;
    for (DWORD i = 0; i < n && buffer[i] != 0; i += (DWORD)wcslen(buffer + i) + 1) names.push_back(buffer + i);
    return names;
}

// The recorded calls are cleared before loading, so that a case counts only its own. which selects
// the callbacks the host offers. After a 1 the caller has to end with HostUnload.
static int LoadHost(TestHost* host, int which = HostWithAll) {
    HostResetCalls();
    if (!HostLoadFresh(host)) return 0;
    HostInit(host, 7, which);
    return 1;
}

// Pins down two comparisons: the verb "open" matches in any case, the path only exactly. A
// different verb on the entry still counts as done, so the host does nothing more with it, while
// opening any other path here is left to the host. No answer is queued, which is how the prompt
// gets cancelled.
TEST(ExecuteActsOnlyOnOpeningTheEntry) {
    struct Case {
        const wchar_t* verb;
        const wchar_t* path;
        int expected;
        int asks;  // the address prompt comes up (and is cancelled)
    } cases[] = {
        {L"properties", EntryPath, ExecDone, 0},
        {L"quote cd x", EntryPath, ExecDone, 0},
        {L"ope", EntryPath, ExecDone, 0},
        {L"", EntryPath, ExecDone, 0},
        {L"open", L"", ExecNotHandled, 0},
        {L"open", L"\\", ExecNotHandled, 0},
        {L"open", L"\\Pixel", ExecNotHandled, 0},
        {L"open", L"\\Pixel\\DCIM\\a.jpg", ExecNotHandled, 0},
        {L"open", L"\\add phone by address", ExecNotHandled, 0},
        {L"open", L"\\Add phone by address\\", ExecNotHandled, 0},
        {L"open", L"\\Add phone by address\\x", ExecNotHandled, 0},
        {L"open", EntryPath, ExecDone, 1},
        {L"OPEN", EntryPath, ExecDone, 1},
        {L"Open", EntryPath, ExecDone, 1},
    };
    for (const Case& c : cases) {
        printf("  case: \"%ls\" on \"%ls\"\n", c.verb, c.path);
        TestHost host;
        REQUIRE(LoadHost(&host));
        wchar_t buffer[PathBufferSize];
        // The call gets a writable copy, since on success it may replace the path in place; here
        // it must come back unchanged.
        wcscpy(buffer, c.path);
        int result = host.FsExecuteFileW(NULL, buffer, (WCHAR*)c.verb);
        CHECK_EQ(result, c.expected);
        CHECK_WSTR(buffer, c.path);
        std::vector<HostCall> requests = HostCallsOf(HostCallRequest);
        CHECK_EQ(requests.size(), (size_t)c.asks);
        // The size is tested again so that a wrong count is reported without reading requests[0]
        // from an empty list.
        if (c.asks && requests.size() == 1) {
            CHECK_EQ(requests[0].value, RequestTypeText);
            CHECK_WSTR(requests[0].first.c_str(), L"Vantrel");
            CHECK_WSTR(requests[0].second.c_str(), Prompt);
            CHECK_WSTR(requests[0].answerOnEntry.c_str(), L"");
            CHECK_EQ(requests[0].maxLen, 64);
        }
        CHECK(HostLogLines().empty());
        HostUnload(&host);
    }
}

// The name in the phone's greeting becomes the ini section and, with a backslash in front, the
// path the host is told to open. In "a:b[1]" the colon and both brackets turn into underscores,
// giving "a_b_1_". A phone named like the entry is saved too, but its path would be the entry
// itself, so the buffer stays and the result is ExecDone.
TEST(AddPhoneThatGreets) {
    struct Case {
        const char* name;
        const char* greetingName;
        const wchar_t* section;      // where the address lands
        const wchar_t* oldAddress;   // an earlier section of that name, NULL: none
        const wchar_t* oldCode;
        int expected;
        const wchar_t* buffer;       // the path buffer afterwards
    } cases[] = {
        {"new phone", "Galaxy Tab", L"Galaxy Tab", NULL, NULL, ExecOpenPath, L"\\Galaxy Tab"},
        {"known phone keeps its code", "Pixel", L"Pixel", L"10.0.0.7", L"keep-me", ExecOpenPath, L"\\Pixel"},
        {"name made safe", "a:b[1]", L"a_b_1_", NULL, NULL, ExecOpenPath, L"\\a_b_1_"},
        {"phone named like the entry", "Add phone by address", L"Add phone by address", NULL, NULL, ExecDone,
         EntryPath},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHost(&host));
        if (c.oldAddress) {
            HostWriteIni(&host, c.section, L"address", c.oldAddress);
            HostWriteIni(&host, c.section, L"code", c.oldCode);
        }
        // Queued ahead because the prompt comes up inside the call.
        HostQueueAnswer(Widen(PhoneAddress).c_str());
        wchar_t buffer[PathBufferSize];
        wcscpy(buffer, EntryPath);
        // The pairing code "WHATEVER" has no influence, as the exchange ends after the greeting.
        // The lambda captures buffer by reference, so the rewritten path can be checked
        // afterwards.
        PhoneRun run = RunWithPhone(TestPhoneScriptFor(PhoneAddress, c.greetingName, "WHATEVER"),
                                    [&] { return host.FsExecuteFileW(NULL, buffer, (WCHAR*)L"open"); });
        const std::vector<TestPhoneRecord>& records = run.records;

        CHECK_EQ(run.result, c.expected);
        CHECK_WSTR(buffer, c.buffer);
        CHECK(HostReadIni(&host, c.section, L"address") == Widen(PhoneAddress));
        CHECK(HostReadIni(&host, c.section, L"code") == (c.oldCode ? std::wstring(c.oldCode) : std::wstring()));
        REQUIRE(records.size() == 1);
        // Only the greeting: no pairing proof is made without a code.
        CHECK(records[0].greetingSent);
        CHECK_EQ(records[0].clientBytes, 0);
        CHECK(HostLogLines().empty());
        HostUnload(&host);
    }
}

// Whatever goes wrong, the call reports ExecDone, leaves the path alone and saves nothing. The
// user is told only if an answer was given that led to no phone; a cancelled or empty prompt ends
// silently. The overlong answer is 10 plain characters and 27 accented ones of two bytes each, 10
// + 54 = 64 bytes, though only 37 characters.
TEST(AddPhoneWithoutAPhone) {
    struct Case {
        const char* name;
        const wchar_t* answer;  // NULL: the prompt is cancelled
        int which;
        int asks;
        int tellsNobody;
    } cases[] = {
        {"nobody answers", L"127.0.5.9", HostWithAll, 1, 1},
        {"not an address", L"phone in the kitchen", HostWithAll, 1, 1},
        // 64 bytes of UTF-8: too long for the address buffer, so it is not
        // cut down to the reachable address at its start.
        {"longer than an address can be",
         L"127.0.5.4 \x00e9\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9"
         L"\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9\x00e9",
         HostWithAll, 1, 1},
        {"prompt cancelled", NULL, HostWithAll, 1, 0},
        {"empty answer", L"", HostWithAll, 1, 0},
        {"host without a request callback", L"127.0.5.4", HostWithProgress | HostWithLog, 0, 0},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHost(&host, c.which));
        // NULL queues nothing, which cancels the prompt, whereas an empty string is queued as a
        // real answer.
        if (c.answer) HostQueueAnswer(c.answer);
        // A phone at the usual address shows that nothing else is tried.
        TestPhoneScript script;
        script.address = PhoneAddress;
        wchar_t buffer[PathBufferSize];
        wcscpy(buffer, EntryPath);
        PhoneRun run = RunWithPhone(script, [&] { return host.FsExecuteFileW(NULL, buffer, (WCHAR*)L"open"); });

        CHECK_EQ(run.result, ExecDone);
        CHECK_WSTR(buffer, EntryPath);
        CHECK_EQ(run.accepted, 0);
        CHECK(SectionNames(&host).empty());
        std::vector<HostCall> requests = HostCallsOf(HostCallRequest);
        std::vector<std::wstring> logs = HostLogLines();
        // Has to stop the test on a wrong count, because requests[1] is read below. The prompt is
        // requests[0], the message follows it.
        REQUIRE(requests.size() == (size_t)(c.asks + c.tellsNobody));
        if (c.tellsNobody) {
            CHECK_EQ(requests[1].value, RequestTypeMessage);
            CHECK_WSTR(requests[1].first.c_str(), L"Vantrel");
            CHECK_WSTR(requests[1].second.c_str(), NobodyText);
            REQUIRE(logs.size() == 1);
            CHECK_WSTR(logs[0].c_str(), NobodyText);
        } else {
            CHECK(logs.empty());
        }
        HostUnload(&host);
    }
}
