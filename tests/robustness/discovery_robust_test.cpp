// Everything that makes the plug-in broadcast: hostile discovery replies in
// root listings, hostile greetings that send it looking for the phone, a
// phone that moves between two listings, and settings files that cannot be
// read or written. These hold the broadcast port (udp8738).
//
// Replay: VANTREL_SEED=<seed> as printed (VANTREL_DATAGRAM_CASES and
// VANTREL_GREETING_CASES set the numbers of cases).
#include <stdio.h>
#include <stdlib.h>
#include <wctype.h>

#include "hostile_case.h"
#include "hostile_rules.h"
#include "responder_client.h"
#include "test_phone.h"
#include "vtest.h"

static const wchar_t AddEntryName[] = L"Add phone by address";

// ---- Hostile discovery replies ----

struct DatagramCase {
    std::vector<ScriptedReply> replies;
    std::vector<std::wstring> remembered;  // sections written before the listing
};

static std::string DatagramName(Rng* r, const std::vector<std::string>& earlier) {
    uint32_t k = RngBelow(r, 100);
    if (k < 4) return " Pixel " + std::to_string(RngBelow(r, 9)) + "  ";
    if (k < 12 && !earlier.empty()) {
        // The same name in other letter case, or the very same name.
        std::string name = earlier[RngBelow(r, (uint32_t)earlier.size())];
        for (size_t i = 0; i < name.size(); i++) {
            char c = name[i];
            if (c >= 'a' && c <= 'z' && RngChance(r, 50)) name[i] = (char)(c - 32);
            if (c >= 'A' && c <= 'Z' && RngChance(r, 50)) name[i] = (char)(c + 32);
        }
        return name;
    }
    if (k < 40) return "Phone " + std::to_string(RngBelow(r, 60));
    if (k < 48) return std::string(63 + RngBelow(r, 3), (char)('a' + RngBelow(r, 26)));
    if (k < 56) return "Ph[on]e:a=b/c\\d*e?f<g>h|i\t" + std::to_string(RngBelow(r, 9));
    if (k < 64) return "Ger\xc3\xa4t \xe4\xb8\xad \xf0\x9f\x93\xb1 " + std::to_string(RngBelow(r, 9));
    if (k < 72) return RngBytes(r, 1 + RngBelow(r, 40));
    if (k < 76) return std::string("ab\0cd", 5);
    if (k < 80) return "Add phone by address";
    if (k < 84) return "\xe2";  // a cut sequence
    return "Pixel " + std::string(1, (char)('A' + RngBelow(r, 26))) + std::to_string(RngBelow(r, 9));
}

static void GenerateDatagramCase(uint64_t seed, DatagramCase* c) {
    Rng rng = {seed};
    Rng* r = &rng;
    c->replies.clear();
    c->remembered.clear();
    std::vector<std::string> names;
    uint32_t k = RngBelow(r, 100);
    int count = k < 15 ? 0 : k < 80 ? 1 + (int)RngBelow(r, 8) : k < 92 ? 9 + (int)RngBelow(r, 20) : 33 + (int)RngBelow(r, 8);
    for (int i = 0; i < count; i++) {
        ScriptedReply reply;
        reply.delayMs = 0;
        reply.source = "10.213.0." + std::to_string(10 + RngBelow(r, 40));
        uint32_t kind = RngBelow(r, 100);
        if (kind < 70) {
            std::string name = DatagramName(r, names);
            names.push_back(name);
            reply.bytes = "VTR1!" + name;
        } else if (kind < 74) {
            reply.bytes = "VTR1!";
        } else if (kind < 80) {
            static const char* starts[] = {"VTR1?", "VTR2!", "vtr1!", "VTR1", "HTTP/"};
            reply.bytes = std::string(starts[RngBelow(r, 5)]) + "Phone X";
        } else if (kind < 86) {
            reply.bytes = "VTR1!" + std::string(122 + RngBelow(r, 60), 'w');  // 127 bytes and more
        } else if (kind < 92) {
            reply.bytes = RngBytes(r, RngBelow(r, 140));
        } else {
            reply.bytes = "VTR1!" + std::string(1, '\0') + "hidden";
        }
        if (reply.bytes.size() > 400) reply.bytes.resize(400);
        c->replies.push_back(reply);
    }
    int rememberedCount = (int)RngBelow(r, 5);
    for (int i = 0; i < rememberedCount; i++) {
        if (!names.empty() && RngChance(r, 40)) {
            std::wstring name = SanitizedPhoneName(names[RngBelow(r, (uint32_t)names.size())]);
            for (size_t j = 0; j < name.size(); j++) {
                if (name[j] >= L'a' && name[j] <= L'z') name[j] = (WCHAR)(name[j] - 32);
            }
            c->remembered.push_back(name);
        } else {
            c->remembered.push_back(L"Remembered " + std::to_wstring(RngBelow(r, 100)));
        }
    }
}

struct Discovered {
    std::wstring name;
    std::wstring address;
};

// Section names as the profile functions give them back: without white
// space around them.
static std::wstring Trimmed(const std::wstring& name) {
    size_t first = 0, last = name.size();
    while (first < last && iswspace(name[first])) first++;
    while (last > first && iswspace(name[last - 1])) last--;
    return name.substr(first, last - first);
}

static int SameSection(const std::wstring& a, const std::wstring& b) {
    return _wcsicmp(Trimmed(a).c_str(), Trimmed(b).c_str()) == 0;
}

// The phones discovery yields for these replies: valid ones in order of
// arrival, one per name without regard to case, at most 32.
static std::vector<Discovered> ExpectDiscovered(const DatagramCase& c) {
    std::vector<Discovered> found;
    for (const ScriptedReply& reply : c.replies) {
        const std::string& p = reply.bytes;
        if (p.size() < 6 || p.size() > 127 || p.compare(0, 5, "VTR1!") != 0) continue;
        std::wstring name = SanitizedPhoneName(p.substr(5));
        int seen = 0;
        for (const Discovered& d : found) seen = seen || _wcsicmp(d.name.c_str(), name.c_str()) == 0;
        if (seen || found.size() >= 32) continue;
        Discovered d = {name, Widen(reply.source.c_str())};
        found.push_back(d);
    }
    return found;
}

static int RunDatagramCase(Responder* responder, uint64_t runSeed, long index, std::string* failure) {
    DatagramCase c;
    GenerateDatagramCase(CaseSeed(runSeed, (uint64_t)index), &c);
    TestHost host;
    std::wstring folder = VTestScratchDir();
    if (!HostLoadOwn(&host, (folder + L"\\dll").c_str(), 200)) {
        *failure = "cannot load the DLL";
        return 0;
    }
    const std::wstring& ini = host.iniPath;
    StartUnicodeSettings(ini);
    for (const std::wstring& name : c.remembered) {
        WritePrivateProfileStringW(name.c_str(), L"address", L"10.213.0.99", ini.c_str());
    }
    // The sections as the file holds them before the listing.
    std::vector<std::wstring> sections;
    {
        std::vector<WCHAR> buffer(65536, 0);
        DWORD used = GetPrivateProfileSectionNamesW(buffer.data(), (DWORD)buffer.size(), ini.c_str());
        for (DWORD i = 0; i < used && buffer[i] != 0; i += (DWORD)wcslen(&buffer[i]) + 1) sections.push_back(&buffer[i]);
    }
    std::vector<Discovered> discovered = ExpectDiscovered(c);
    std::vector<std::wstring> expected;
    for (const Discovered& d : discovered) expected.push_back(d.name);
    for (const std::wstring& s : sections) {
        int matched = 0;
        for (const Discovered& d : discovered) matched = matched || SameSection(d.name, s);
        if (!matched) expected.push_back(s);
    }
    expected.push_back(AddEntryName);

    // Every query to the limited broadcast address gets all the replies.
    if (!ArmResponder(responder, c.replies, 1, 1)) {
        *failure = "the responder took no script";
        HostUnload(&host);
        return 0;
    }
    WCHAR root[] = L"\\";
    WIN32_FIND_DATAW data;
    std::vector<WIN32_FIND_DATAW> listed;
    HANDLE find = host.FsFindFirstW(root, &data);
    if (find != INVALID_HANDLE_VALUE) {
        listed.push_back(data);
        while (host.FsFindNextW(find, &data)) listed.push_back(data);
        host.FsFindClose(find);
    }
    std::vector<SeenQuery> queries = ReportResponder(responder);

    std::string problems;
    char line[512];
    if (queries.empty()) problems += "    the responder saw no query\n";
    int same = listed.size() == expected.size();
    for (size_t i = 0; same && i < listed.size(); i++) {
        int last = i + 1 == listed.size();
        uint64_t time = ((uint64_t)listed[i].ftLastWriteTime.dwHighDateTime << 32) | listed[i].ftLastWriteTime.dwLowDateTime;
        same = expected[i] == listed[i].cFileName &&
               listed[i].dwFileAttributes == (DWORD)(last ? FILE_ATTRIBUTE_NORMAL : FILE_ATTRIBUTE_DIRECTORY) &&
               listed[i].nFileSizeLow == 0 && listed[i].nFileSizeHigh == 0 && time == 0xFFFFFFFFFFFFFFFEULL;
    }
    if (!same) {
        snprintf(line, sizeof line, "    %u entries listed, expected %u\n", (unsigned)listed.size(),
                 (unsigned)expected.size());
        problems += line;
        for (size_t i = 0; i < listed.size() || i < expected.size(); i++) {
            snprintf(line, sizeof line, "      %-40s | %s\n",
                     i < listed.size() ? Narrow(listed[i].cFileName).c_str() : "",
                     i < expected.size() ? Narrow(expected[i].c_str()).c_str() : "");
            problems += line;
        }
    }
    for (size_t i = 0; i < discovered.size(); i++) {
        const Discovered& d = discovered[i];
        // Phones whose names differ only in the space around them share a
        // section; the last one written holds it.
        int later = 0;
        for (size_t j = i + 1; j < discovered.size(); j++) later = later || SameSection(d.name, discovered[j].name);
        if (later) continue;
        std::wstring stored = HostReadIni(&host, d.name.c_str(), L"address");
        if (stored != d.address) {
            snprintf(line, sizeof line, "    [%s] address \"%s\", expected \"%s\"\n", Narrow(d.name.c_str()).c_str(),
                     Narrow(stored.c_str()).c_str(), Narrow(d.address.c_str()).c_str());
            problems += line;
        }
    }
    HostUnload(&host);
    if (problems.empty()) return 1;
    snprintf(line, sizeof line, "  datagram case %ld: %u replies, %u remembered\n", index, (unsigned)c.replies.size(),
             (unsigned)c.remembered.size());
    *failure = line + problems;
    return 0;
}

TEST(hostile_discovery_replies_in_root_listings) {
    GeneratedRun run = ReadGeneratedRun("discovery replies", "VANTREL_DATAGRAM_CASES", 60, "VANTREL_DATAGRAM_ONLY");
    long failures = 0, datagrams = 0;
    WatchdogStart(150000);
    Responder responder;
    REQUIRE(StartResponder(&responder));
    DWORD start = GetTickCount();
    for (long i = 0; i < run.cases; i++) {
        if (run.only >= 0 && i != run.only) continue;
        WatchdogBusy(10, "datagram case " + std::to_string(i));
        std::string failure;
        DatagramCase c;
        GenerateDatagramCase(CaseSeed(run.seed, (uint64_t)i), &c);
        datagrams += (long)c.replies.size();
        if (!RunDatagramCase(&responder, run.seed, i, &failure)) {
            failures++;
            printf("%s", failure.c_str());
        }
    }
    WatchdogIdle(10);
    StopResponder(&responder);
    printf("  %ld root listings with %ld scripted replies (each sent for every query) in %lu ms, %ld failed\n",
           run.cases, datagrams, (unsigned long)Elapsed(start), failures);
    CHECK_EQ(failures, 0);
    CHECK_EQ(ValidateHeaps(), 0);
}

// ---- Greetings that send the plug-in looking for the phone ----

TEST(hostile_greetings_then_a_fruitless_search) {
    GeneratedRun run = ReadGeneratedRun("greetings", "VANTREL_GREETING_CASES", 160, "VANTREL_GREETING_ONLY");
    enum { Count = 4 };
    WatchdogStart(150000);
    static HostileWorker workers[Count];
    for (int i = 0; i < Count; i++) {
        workers[i].index = i;
        char address[32];
        snprintf(address, sizeof address, "127.0.68.%d", 10 + i);
        REQUIRE(SetUpHostileWorker(&workers[i], VTestScratchDir(), address, L"greeting-" + std::to_wstring(i),
                                   100 + i));
    }
    HostileMix mix = {2, -1};
    long failures = RunHostileCases(workers, Count, run.seed, 5000000L, run.cases, run.only, mix);
    CHECK_EQ(failures, 0);
    for (int i = 0; i < Count; i++) HostUnload(&workers[i].host);
}

// ---- A phone that moves, settings that cannot be used ----

static int LoadPhoneHost(TestHost* host, int pluginNr, const wchar_t* name, const char* address, const char* code) {
    std::wstring folder = VTestScratchDir();
    std::wstring wideCode = code != NULL ? Widen(code) : L"";
    return HostLoadOwnWithPhone(host, (folder + L"\\dll").c_str(), pluginNr, name, address,
                                code != NULL ? wideCode.c_str() : NULL);
}

static TestPhone* StartNamedPhone(const char* address, const char* name, const char* code, int files) {
    TestPhone* phone = TestPhoneStart(TestPhoneFilesScript(address, name, code));
    if (phone == NULL) return NULL;
    for (int i = 0; i < files; i++) TestPhoneAddFile(phone, "/d/f" + std::to_string(i), std::string(100 + i, 'c'));
    return phone;
}

// The dialogs of a listing whose typed code could not be kept: the prompt
// once, then the message (also the only log line) that names the file.
static int SaidCodeCannotBeSaved(TestHost* host, const char* what) {
    std::wstring text = L"The pairing code cannot be saved: " + host->iniPath + L" cannot be written.";
    if (text.size() > 299) text.resize(299);
    std::vector<HostRequest> asked = HostRequestsOf(host);
    std::vector<std::wstring> logs = HostLogsOf(host);
    int ok = asked.size() == 2 && asked[0].type == RequestTypeText && asked[0].text == L"Pairing code shown on the phone:" &&
             asked[1].type == RequestTypeMessage && asked[1].text == text && asked[1].title == L"Vantrel" &&
             logs.size() == 1 && logs[0] == text;
    if (!ok) {
        printf("  %s: %u dialogs, %u log lines\n", what, (unsigned)asked.size(), (unsigned)logs.size());
        for (const HostRequest& r : asked) printf("    dialog type %d: %s\n", r.type, Narrow(r.text.c_str()).c_str());
        for (const std::wstring& l : logs) printf("    logged: %s\n", Narrow(l.c_str()).c_str());
    }
    return ok;
}

static ScriptedReply Reply(const char* from, const std::string& payload) {
    ScriptedReply r;
    r.source = from;
    r.bytes = payload;
    r.delayMs = 0;
    return r;
}

TEST(a_phone_that_moves_between_two_listings) {
    WatchdogStart(150000);
    WatchdogBusy(11, "a_phone_that_moves_between_two_listings");
    Responder responder;
    REQUIRE(StartResponder(&responder));
    TestHost host;
    REQUIRE(LoadPhoneHost(&host, 120, L"mover", "10.213.0.20", "M0VER"));
    TestPhone* phone = StartNamedPhone("10.213.0.20", "mover", "M0VER", 2);
    REQUIRE(phone != NULL);
    CHECK_EQ(HostList(&host, L"\\mover\\d"), 2);
    TestPhoneFinish(phone);

    // Gone from its address, heard elsewhere among other replies.
    phone = StartNamedPhone("10.213.0.21", "mover", "M0VER", 3);
    REQUIRE(phone != NULL);
    std::vector<ScriptedReply> replies;
    replies.push_back(Reply("10.213.0.22", "VTR1!other"));
    replies.push_back(Reply("10.213.0.23", "junk"));
    replies.push_back(Reply("10.213.0.21", "VTR1!mover"));
    REQUIRE(ArmResponder(&responder, replies, 1, 1));
    CHECK_EQ(HostList(&host, L"\\mover\\d"), 3);
    CHECK(!ReportResponder(&responder).empty());
    CHECK(HostReadIni(&host, L"mover", L"address") == L"10.213.0.21");
    // The next operation goes straight to the new address.
    REQUIRE(ArmResponder(&responder, std::vector<ScriptedReply>(), 0, 0));
    const std::wstring target = std::wstring(VTestScratchDir()) + L"\\f2";
    CHECK_EQ(HostGet(&host, L"\\mover\\d\\f2", target, 0), ResultOk);
    CHECK(ReportResponder(&responder).empty());
    TestPhoneFinish(phone);

    // Back at the first address, answering in capitals.
    phone = StartNamedPhone("10.213.0.20", "MOVER", "M0VER", 1);
    REQUIRE(phone != NULL);
    replies.assign(1, Reply("10.213.0.20", "VTR1!MOVER"));
    REQUIRE(ArmResponder(&responder, replies, 1, 1));
    CHECK_EQ(HostList(&host, L"\\mover\\d"), 1);
    ReportResponder(&responder);
    CHECK(HostReadIni(&host, L"mover", L"address") == L"10.213.0.20");
    TestPhoneFinish(phone);

    // Gone for good: the listing says so, and a download logs it.
    HostReset(&host);
    REQUIRE(ArmResponder(&responder, std::vector<ScriptedReply>(), 0, 0));
    CHECK_EQ(HostList(&host, L"\\mover\\d"), -ERROR_PATH_NOT_FOUND);
    CHECK_EQ(HostGet(&host, L"\\mover\\d\\f2", target, CopyOverwrite), ResultReadError);
    std::vector<std::wstring> logs = HostLogsOf(&host);
    CHECK(logs.size() == 2 && logs[0].find(L"mover cannot be reached.\nStart") == 0 &&
          logs[1] == L"mover cannot be reached. Is the app started on the phone?");
    ReportResponder(&responder);
    StopResponder(&responder);
    HostUnload(&host);
}

// The settings file locked by another program, read-only, or not a file at
// all: every call ends, says why when it must, and the phone works again once
// the file does.
TEST(settings_that_cannot_be_read_or_written) {
    WatchdogStart(150000);
    WatchdogBusy(11, "settings_that_cannot_be_read_or_written");
    Responder responder;
    REQUIRE(StartResponder(&responder));
    TestPhone* phone = StartNamedPhone("10.213.0.25", "kept", "KEPT42", 2);
    REQUIRE(phone != NULL);
    std::vector<ScriptedReply> replies(1, Reply("10.213.0.25", "VTR1!kept"));

    // Locked: nothing can be read, so neither the address nor the code; the
    // phone is found by broadcast, the code asked for once and not kept, and
    // the user is told so instead of being asked for ever.
    TestHost host;
    REQUIRE(LoadPhoneHost(&host, 121, L"kept", "10.213.0.25", "KEPT42"));
    CHECK_EQ(HostList(&host, L"\\kept\\d"), 2);
    HANDLE lock = CreateFileW(host.iniPath.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    REQUIRE(lock != INVALID_HANDLE_VALUE);
    for (int i = 0; i < 4; i++) HostAnswer(&host, L"KEPT42");
    REQUIRE(ArmResponder(&responder, replies, 1, 1));
    HostReset(&host);
    for (int i = 0; i < 4; i++) HostAnswer(&host, L"KEPT42");
    long locked = HostList(&host, L"\\kept\\d");
    CHECK_EQ(locked, -ERROR_PATH_NOT_FOUND);
    CHECK(SaidCodeCannotBeSaved(&host, "locked settings"));
    HostReset(&host);
    CHECK_EQ(HostGet(&host, L"\\kept\\d\\f1", std::wstring(VTestScratchDir()) + L"\\f1", 0), ResultReadError);
    // No code could be read: the phone, found by broadcast, refuses.
    std::vector<std::wstring> logs = HostLogsOf(&host);
    CHECK(logs.size() == 1 && logs[0] == L"kept: the pairing code is wrong. Open the phone's folder again.");
    CHECK(HostRequestsOf(&host).empty());
    ReportResponder(&responder);
    CloseHandle(lock);
    HostReset(&host);
    CHECK_EQ(HostList(&host, L"\\kept\\d"), 2);
    CHECK(HostRequestsOf(&host).empty());

    // Read-only: the code typed at the prompt is either kept (the file could
    // be written after all, as it can for the administrator) and the listing
    // works, or it is not kept and the listing says so; never a loop.
    WritePrivateProfileStringW(L"kept", L"code", NULL, host.iniPath.c_str());
    SetFileAttributesW(host.iniPath.c_str(), FILE_ATTRIBUTE_READONLY);
    HostReset(&host);
    for (int i = 0; i < 4; i++) HostAnswer(&host, L"KEPT42");
    long readOnly = HostList(&host, L"\\kept\\d");
    std::wstring code = HostReadIni(&host, L"kept", L"code");
    std::vector<HostRequest> asked = HostRequestsOf(&host);
    printf("  read-only settings: listing %ld, %u dialogs, code %s\n", readOnly, (unsigned)asked.size(),
           code.empty() ? "not kept" : "kept");
    if (code.empty()) {
        CHECK_EQ(readOnly, -ERROR_PATH_NOT_FOUND);
        CHECK(SaidCodeCannotBeSaved(&host, "read-only settings"));
    } else {
        CHECK_EQ(readOnly, 2);
        CHECK(asked.size() == 1 && asked[0].type == RequestTypeText && HostLogsOf(&host).empty());
    }
    SetFileAttributesW(host.iniPath.c_str(), FILE_ATTRIBUTE_NORMAL);
    HostUnload(&host);

    // Not a file but a folder: the root still lists the phone found by
    // broadcast, and opening it asks for the code, which cannot be kept.
    TestHost folderHost;
    std::wstring folder = VTestScratchDir();
    REQUIRE(HostLoadOwn(&folderHost, (folder + L"\\dll").c_str(), 122));
    REQUIRE(CreateDirectoryW(folderHost.iniPath.c_str(), NULL));
    REQUIRE(ArmResponder(&responder, replies, 1, 1));
    std::vector<std::wstring> names;
    HostList(&folderHost, L"\\", &names);
    CHECK(names.size() == 2 && names[0] == L"kept" && names[1] == AddEntryName);
    HostReset(&folderHost);
    for (int i = 0; i < 4; i++) HostAnswer(&folderHost, L"KEPT42");
    CHECK_EQ(HostList(&folderHost, L"\\kept\\d"), -ERROR_PATH_NOT_FOUND);
    CHECK(SaidCodeCannotBeSaved(&folderHost, "settings path that is a folder"));
    ReportResponder(&responder);
    HostUnload(&folderHost);
    TestPhoneFinish(phone);
    StopResponder(&responder);
}

// A phone that resets the connection right after its greeting: depending on
// whether the greeting was read before the reset arrived, the plug-in counts
// it as unreachable (and searches) or as a refused code (and asks); either
// way the listing fails whole, and nothing is left open.
TEST(a_phone_that_resets_after_its_greeting) {
    WatchdogStart(150000);
    WatchdogBusy(11, "a_phone_that_resets_after_its_greeting");
    TestPhoneScript script = TestPhoneFilesScript("10.213.0.26", "resetter", "R3SET");
    script.behaviours[0].resetAfterGreeting = 1;
    TestPhone* phone = TestPhoneStart(script);
    REQUIRE(phone != NULL);
    TestHost host;
    REQUIRE(LoadPhoneHost(&host, 123, L"resetter", "10.213.0.26", "R3SET"));
    long before = -1;
    for (int i = 0; i < 12; i++) {
        if (i == 2) {
            TestPhoneQuiesce(phone, 10000);
            before = CountProcessHandles();
        }
        HostReset(&host);
        CHECK_EQ(HostList(&host, L"\\resetter\\x"), -ERROR_PATH_NOT_FOUND);
        std::vector<HostRequest> asked = HostRequestsOf(&host);
        // One dialog: the code prompt, or the message that the phone cannot be reached.
        CHECK_EQ((int)asked.size(), 1);
        HostReset(&host);
        WCHAR target[] = L"\\resetter\\x\\y";
        CHECK_EQ(host.FsDeleteFileW(target), 0);
        CHECK_EQ((int)HostLogsOf(&host).size(), 1);
    }
    TestPhoneQuiesce(phone, 10000);
    CHECK(CountProcessHandles() <= before);
    TestPhoneFinish(phone);
    HostUnload(&host);
}

// Found by the hostile replies: a phone whose name begins or ends with white
// space was listed twice in the root, once as it answered and once as the
// profile functions give its section back (without the space).
TEST(a_name_with_space_around_it_is_listed_once) {
    WatchdogStart(150000);
    WatchdogBusy(11, "a_name_with_space_around_it_is_listed_once");
    Responder responder;
    REQUIRE(StartResponder(&responder));
    const char* names[] = {" Pixel 7 ", "Pixel 8  ", "  Pixel 9", "\xe3\x80\x80Wide space\xe3\x80\x80"};
    for (const char* name : names) {
        TestHost host;
        std::wstring folder = VTestScratchDir();
        REQUIRE(HostLoadOwn(&host, (folder + L"\\dll").c_str(), 124));
        std::vector<ScriptedReply> replies(1, Reply("10.213.0.27", std::string("VTR1!") + name));
        // Twice: the second listing finds the section the first one wrote.
        for (int listing = 0; listing < 2; listing++) {
            REQUIRE(ArmResponder(&responder, replies, 1, 1));
            std::vector<std::wstring> listed;
            HostList(&host, L"\\", &listed);
            ReportResponder(&responder);
            int once = listed.size() == 2 && listed[0] == Widen(name) && listed[1] == AddEntryName;
            if (!once) printf("  \"%s\", listing %d: %u entries\n", name, listing, (unsigned)listed.size());
            CHECK(once);
        }
        CHECK(HostReadIni(&host, Widen(name).c_str(), L"address") == L"10.213.0.27");
        HostUnload(&host);
    }
    StopResponder(&responder);
}
