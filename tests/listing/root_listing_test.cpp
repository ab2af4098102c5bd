// The root folder through the DLL: phones answering the scripted discovery
// responder, phones remembered in vantrel.ini, and the add-phone entry.
#include <string>
#include <vector>

#include "listing_support.h"
#include "responder_client.h"
#include "test_host.h"
#include "vtest.h"

static const uint64_t NoTime = 0xFFFFFFFFFFFFFFFEULL;

static Responder responder;
static int responderReady = -1;

static int NeedResponder(void) {
    if (responderReady < 0) responderReady = StartResponder(&responder);
    return responderReady;
}

static int FileExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }

TEST(AnsweringPhonesThenRememberedOnesThenTheAddEntry) {
    REQUIRE(NeedResponder());
    TestHost host;
    REQUIRE(LoadListingHost(&host));
    HostInit(&host);
    HostWriteIni(&host, L"Old One", L"address", L"10.213.0.99");
    HostWriteIni(&host, L"GAMMA", L"code", L"xyz");
    HostWriteIni(&host, L"Second", L"code", L"abc");  // no address: listed all the same
    REQUIRE(ArmResponder(&responder,
                         {{"10.213.0.10", ReplyFor("Alpha"), 0},
                          {"10.213.0.11", ReplyFor("Beta"), 0},
                          {"10.213.0.12", ReplyFor("Gamma"), 0}},
                         1));
    HostListing root = ListThroughHost(&host, L"\\");
    ReportResponder(&responder);

    REQUIRE(root.opened);
    const std::vector<std::wstring> expected = {L"Alpha", L"Beta", L"Gamma", L"Old One", L"Second",
                                                L"Add phone by address"};
    if (NamesOf(root) != expected) {
        VTestFail(__FILE__, __LINE__, "root entries or their order");
        PrintNames("got", NamesOf(root));
    }
    for (size_t i = 0; i < root.records.size(); i++) {
        DWORD attributes = i + 1 == root.records.size() ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_DIRECTORY;
        CHECK_EQ(root.records[i].dwFileAttributes, attributes);
        CHECK(SizeOf(root.records[i]) == 0);
        CHECK(TimeOf(root.records[i]) == NoTime);
    }
    CHECK_EQ(root.nextAfterEnd, 0);

    // Every answering phone's address is written; the section spelt GAMMA is
    // the one Gamma's address goes to, and it keeps its code.
    struct Kept {
        const wchar_t* section;
        const wchar_t* key;
        const wchar_t* value;
    };
    const Kept kept[] = {
        {L"Alpha", L"address", L"10.213.0.10"}, {L"Beta", L"address", L"10.213.0.11"},
        {L"GAMMA", L"address", L"10.213.0.12"}, {L"GAMMA", L"code", L"xyz"},
        {L"Old One", L"address", L"10.213.0.99"},
    };
    for (const Kept& k : kept) {
        std::wstring value = HostReadIni(&host, k.section, k.key);
        if (value != k.value) {
            VTestFail(__FILE__, __LINE__, "settings file after the listing");
            printf("    [%ls] %ls = \"%ls\", expected \"%ls\"\n", k.section, k.key, value.c_str(), k.value);
        }
    }
    wchar_t sections[1024];
    DWORD used = GetPrivateProfileSectionNamesW(sections, 1024, host.iniPath.c_str());
    int gammaSections = 0;
    for (DWORD i = 0; i < used; i += (DWORD)wcslen(sections + i) + 1) gammaSections += _wcsicmp(sections + i, L"gamma") == 0;
    CHECK_EQ(gammaSections, 1);

    // Nothing is written to the log or shown.
    CHECK(HostCalls().empty());
    HostUnload(&host);
}

TEST(NoPhoneAndNoSettingsFileLeaveTheAddEntryAlone) {
    REQUIRE(NeedResponder());
    TestHost host;
    REQUIRE(LoadListingHost(&host));
    HostInit(&host);
    REQUIRE(ArmResponder(&responder, {}, 0));
    HostListing root = ListThroughHost(&host, L"\\");
    std::vector<SeenQuery> queries = ReportResponder(&responder);
    REQUIRE(root.opened);
    REQUIRE(root.records.size() == 1);
    CHECK_WSTR(root.records[0].cFileName, L"Add phone by address");
    CHECK_EQ(root.records[0].dwFileAttributes, FILE_ATTRIBUTE_NORMAL);
    CHECK_EQ(root.nextAfterEnd, 0);
    CHECK(!queries.empty());  // discovery did run
    CHECK(!FileExists(host.iniPath));
    // The empty path is the root too.
    REQUIRE(ArmResponder(&responder, {}, 0));
    HostListing empty = ListThroughHost(&host, L"");
    ReportResponder(&responder);
    CHECK(empty.opened && empty.records.size() == 1);
    CHECK_EQ(host.FsFindClose(INVALID_HANDLE_VALUE), 0);
    HostUnload(&host);
}

// A section name of exactly length characters, unique by its number.
static std::wstring SectionName(int number, int length) {
    wchar_t head[16];
    _snwprintf(head, 16, L"N%03d", number);
    std::wstring name = head;
    name.resize((size_t)length, L'x');
    return name;
}

TEST(RememberedNamesThatDoNotFitTheBufferAreNotListed) {
    REQUIRE(NeedResponder());
    struct Case {
        const char* label;
        int names;          // sections of 63 characters
        int lastLength;     // length of one more, final section (0: none)
        int listed;         // remembered names expected in the root
    };
    // Each name takes its length plus a terminator, the list one more: 63
    // names of 63 and one of 62 need exactly 4096 characters.
    const Case cases[] = {
        {"exactly 4096 characters", 63, 62, 64},
        {"one character more", 63, 63, 63},
        {"far more", 80, 0, 63},
    };
    for (const Case& c : cases) {
        TestHost host;
        REQUIRE(LoadListingHost(&host));
        HostInit(&host);
        std::vector<std::wstring> written;
        for (int i = 0; i < c.names; i++) written.push_back(SectionName(i, 63));
        if (c.lastLength > 0) written.push_back(SectionName(c.names, c.lastLength));
        for (const std::wstring& name : written) HostWriteIni(&host, name.c_str(), L"address", L"10.213.0.99");
        REQUIRE(ArmResponder(&responder, {}, 0));
        HostListing root = ListThroughHost(&host, L"\\");
        ReportResponder(&responder);
        REQUIRE(root.opened);
        std::vector<std::wstring> expected(written.begin(), written.begin() + c.listed);
        expected.push_back(L"Add phone by address");
        if (NamesOf(root) != expected) {
            VTestFail(__FILE__, __LINE__, c.label);
            printf("    %d entries, expected %d; last listed [%ls]\n", (int)root.records.size(), (int)expected.size(),
                   root.records.size() > 1 ? root.records[root.records.size() - 2].cFileName : L"");
        }
        HostUnload(&host);
    }
}

TEST(RememberedSectionsNoGreetingCouldNameAreNotListed) {
    // Opening such a folder would reach another phone: the first 63
    // characters of a longer name, or "Phone A" for [Phone A\DCIM].
    REQUIRE(NeedResponder());
    TestHost host;
    REQUIRE(LoadListingHost(&host));
    HostInit(&host);
    const std::wstring name63(63, L'p');
    const std::wstring name64(64, L'p');
    const std::vector<std::wstring> written = {name63, name64, L"Phone A\\DCIM", L"a/b", L"a:b", L"x*", L"q?",
                                               L"say \"hi\"", L"<in>", L"p|q", L"k=v", L"tab\there", L"Phone B"};
    for (const std::wstring& name : written) HostWriteIni(&host, name.c_str(), L"address", L"10.213.0.99");
    REQUIRE(ArmResponder(&responder, {}, 0));
    HostListing root = ListThroughHost(&host, L"\\");
    ReportResponder(&responder);
    REQUIRE(root.opened);
    const std::vector<std::wstring> expected = {name63, L"Phone B", L"Add phone by address"};
    if (NamesOf(root) != expected) {
        VTestFail(__FILE__, __LINE__, "remembered sections listed");
        PrintNames("got", NamesOf(root));
    }
    HostUnload(&host);
}
