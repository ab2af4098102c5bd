// Everything that makes the plug-in broadcast: hostile discovery replies in
// root listings, hostile greetings that send it looking for the phone, a
// phone that moves between two listings, and settings files that cannot be
// read or written. These hold the broadcast port (udp8738).
//
// Replay: VANTREL_SEED=<seed> as printed (VANTREL_DATAGRAM_CASES and
// VANTREL_GREETING_CASES set the numbers of cases).
#include <stdio.h>
#include <stdlib.h>

#include "hostile_case.h"
#include "responder_client.h"
#include "vtest.h"

static long EnvNumber(const char* name, long fallback) {
    char text[64];
    DWORD n = GetEnvironmentVariableA(name, text, sizeof text);
    return n > 0 && n < sizeof text ? strtol(text, NULL, 0) : fallback;
}

static const wchar_t AddEntryName[] = L"Add phone by address";

// ---- Hostile discovery replies ----

struct DatagramCase {
    std::vector<ScriptedReply> replies;
    std::vector<std::wstring> remembered;  // sections written before the listing
};

static std::string DatagramName(Rng* r, const std::vector<std::string>& earlier) {
    uint32_t k = RngBelow(r, 100);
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
    RobustHost host;
    std::wstring folder = VTestScratchDir();
    if (!RobustHostLoad(&host, (folder + L"\\dll").c_str(), 200)) {
        *failure = "cannot load the DLL";
        return 0;
    }
    const std::wstring& ini = host.host.iniPath;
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
        for (const Discovered& d : discovered) matched = matched || _wcsicmp(d.name.c_str(), s.c_str()) == 0;
        if (!matched) expected.push_back(s);
    }
    expected.push_back(AddEntryName);

    // Every query to the limited broadcast address gets all the replies.
    if (!ArmResponder(responder, c.replies, 1, 1)) {
        *failure = "the responder took no script";
        RobustHostUnload(&host);
        return 0;
    }
    WCHAR root[] = L"\\";
    WIN32_FIND_DATAW data;
    std::vector<WIN32_FIND_DATAW> listed;
    HANDLE find = host.host.FsFindFirstW(root, &data);
    if (find != INVALID_HANDLE_VALUE) {
        listed.push_back(data);
        while (host.host.FsFindNextW(find, &data)) listed.push_back(data);
        host.host.FsFindClose(find);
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
    for (const Discovered& d : discovered) {
        std::wstring stored = HostReadIni(&host.host, d.name.c_str(), L"address");
        if (stored != d.address) {
            snprintf(line, sizeof line, "    [%s] address \"%s\", expected \"%s\"\n", Narrow(d.name.c_str()).c_str(),
                     Narrow(stored.c_str()).c_str(), Narrow(d.address.c_str()).c_str());
            problems += line;
        }
    }
    RobustHostUnload(&host);
    if (problems.empty()) return 1;
    snprintf(line, sizeof line, "  datagram case %ld: %u replies, %u remembered\n", index, (unsigned)c.replies.size(),
             (unsigned)c.remembered.size());
    *failure = line + problems;
    return 0;
}

TEST(hostile_discovery_replies_in_root_listings) {
    uint64_t runSeed = RunSeed("VANTREL_SEED");
    long cases = EnvNumber("VANTREL_DATAGRAM_CASES", 60);
    long only = EnvNumber("VANTREL_DATAGRAM_ONLY", -1);
    printf("  discovery replies: seed 0x%016llx, %ld cases (replay one with VANTREL_SEED=0x%016llx "
           "VANTREL_DATAGRAM_ONLY=<case>)\n", (unsigned long long)runSeed, cases, (unsigned long long)runSeed);
    long failures = 0, datagrams = 0;
    Responder responder;
    REQUIRE(StartResponder(&responder));
    DWORD start = GetTickCount();
    for (long i = 0; i < cases; i++) {
        if (only >= 0 && i != only) continue;
        std::string failure;
        DatagramCase c;
        GenerateDatagramCase(CaseSeed(runSeed, (uint64_t)i), &c);
        datagrams += (long)c.replies.size();
        if (!RunDatagramCase(&responder, runSeed, i, &failure)) {
            failures++;
            printf("%s", failure.c_str());
        }
    }
    StopResponder(&responder);
    printf("  %ld root listings with %ld scripted replies (each sent for every query) in %lu ms, %ld failed\n", cases,
           datagrams, (unsigned long)Elapsed(start), failures);
    CHECK_EQ(failures, 0);
    CHECK_EQ(ValidateHeaps(), 0);
}

// ---- Greetings that send the plug-in looking for the phone ----

TEST(hostile_greetings_then_a_fruitless_search) {
    uint64_t runSeed = RunSeed("VANTREL_SEED");
    long cases = EnvNumber("VANTREL_GREETING_CASES", 160);
    long only = EnvNumber("VANTREL_GREETING_ONLY", -1);
    printf("  greetings: seed 0x%016llx, %ld cases (replay one with VANTREL_SEED=0x%016llx VANTREL_GREETING_ONLY="
           "<case>)\n", (unsigned long long)runSeed, cases, (unsigned long long)runSeed);
    enum { Count = 4 };
    static HostileWorker workers[Count];
    for (int i = 0; i < Count; i++) {
        workers[i].index = i;
        char address[32];
        snprintf(address, sizeof address, "127.0.68.%d", 10 + i);
        REQUIRE(SetUpHostileWorker(&workers[i], VTestScratchDir(), address, L"greeting-" + std::to_wstring(i),
                                   100 + i));
    }
    HostileMix mix = {2, -1};
    long failures = RunHostileCases(workers, Count, runSeed, 5000000L, cases, only, mix);
    CHECK_EQ(failures, 0);
    for (int i = 0; i < Count; i++) RobustHostUnload(&workers[i].host);
}
