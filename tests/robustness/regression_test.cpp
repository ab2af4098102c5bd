// Faults that the hostile-phone runs found, kept as fixed cases.
#include <stdio.h>
#include <string.h>

#include "robust_support.h"
#include "test_phone.h"
#include "vtest.h"

static const char PhoneAddressText[] = "127.0.69.1";
static const char Code[] = "REGR42";

static void SendRaw(SOCKET s, void* context) {
    const std::string* bytes = (const std::string*)context;
    TestPhoneSendAll(s, bytes->data(), (int)bytes->size());
}

static std::string Entry(const std::string& name) {
    return std::string(1, '\x01') + WireString(name) + std::string(1, '\0') + std::string(8, '\0') +
           std::string(8, '\0');
}

// Leaves a pattern in the stack below the caller, where the exported call's
// frames will lie, so that a text that runs past its terminator shows it.
static __attribute__((noinline)) void DirtyStack(void) {
    volatile char area[65536];
    for (size_t i = 0; i < sizeof area; i++) area[i] = 'A';
}

static int LoadHost(TestHost* host, int pluginNr) {
    std::wstring folder = VTestScratchDir();
    return HostLoadOwnWithPhone(host, (folder + L"\\dll").c_str(), pluginNr, L"reg", PhoneAddressText,
                                Widen(Code).c_str());
}

static TestPhone* StartPhone(const std::vector<std::string>* replies, const std::vector<std::string>& names) {
    TestPhoneScript script;
    script.address = PhoneAddressText;
    script.connections = (int)replies->size();
    for (size_t i = 0; i < replies->size(); i++) {
        TestPhoneBehaviour b;
        b.name = names.empty() ? "reg" : names[i];
        b.pairingCode = Code;
        b.handler = SendRaw;
        b.handlerContext = (void*)&(*replies)[i];
        script.behaviours.push_back(b);
    }
    return TestPhoneStart(script);
}

// A UTF-8 sequence cut by the end of a text: with -1 as the length, Wine's
// converter took the terminator into the broken sequence and left the wide
// text unterminated, so names and messages went on with whatever the stack
// held (earlier names, earlier log lines). A long text first leaves such
// leftovers in the same buffer.
TEST(cut_utf8_sequence_at_the_end_of_a_text) {
    struct Row {
        const char* what;
        std::string cut;
        std::wstring expected;
    } rows[] = {
        {"two bytes of three", "ab\xe2\x82", L"ab\xfffd"},
        {"one byte of three", "ab\xe2", L"ab\xfffd"},
        {"two bytes of four", "cd\xf0\x9f", L"cd\xfffd"},
        {"a lone lead byte", "x\xc3", L"x\xfffd"},
    };
    TestHost host;
    REQUIRE(LoadHost(&host, 1));
    for (const Row& row : rows) {
        // Listing: a long name, then the cut one.
        std::vector<std::string> replies(1, std::string(1, '\0') + Entry(std::string(200, 'L')) + Entry(row.cut) +
                                                std::string(1, '\0'));
        TestPhone* phone = StartPhone(&replies, std::vector<std::string>());
        REQUIRE(phone != NULL);
        HostReset(&host);
        WCHAR path[] = L"\\reg\\DCIM";
        WIN32_FIND_DATAW data;
        DirtyStack();
        HANDLE find = host.FsFindFirstW(path, &data);
        std::vector<std::wstring> names;
        if (find != INVALID_HANDLE_VALUE) {
            names.push_back(data.cFileName);
            while (host.FsFindNextW(find, &data)) names.push_back(data.cFileName);
            host.FsFindClose(find);
        }
        TestPhoneFinish(phone);
        // A name that is not valid UTF-8 is skipped whole now; the long name
        // before it must still come out terminated.
        int listed = names.size() == 1 && names[0] == std::wstring(200, L'L');
        if (!listed) printf("  %s: listing gave %u names, last \"%ls\"\n", row.what, (unsigned)names.size(),
                            names.empty() ? L"" : names.back().c_str());
        CHECK(listed);

        // Status message: a long one, then the cut one, then the cut one at
        // the end of a message that fills the buffer, in three deletes.
        std::string full = std::string(399 - row.cut.size(), 'M') + row.cut;
        replies.assign(1, std::string(1, '\x09') + WireString(std::string(300, 'M')));
        replies.push_back(std::string(1, '\x09') + WireString(row.cut));
        replies.push_back(std::string(1, '\x09') + WireString(full));
        phone = StartPhone(&replies, std::vector<std::string>());
        REQUIRE(phone != NULL);
        HostReset(&host);
        WCHAR target[] = L"\\reg\\DCIM\\a.jpg";
        CHECK_EQ(host.FsDeleteFileW(target), 0);
        DirtyStack();
        CHECK_EQ(host.FsDeleteFileW(target), 0);
        CHECK_EQ(host.FsDeleteFileW(target), 0);
        TestPhoneFinish(phone);
        std::vector<std::wstring> logs = HostLogsOf(&host);
        std::wstring fullExpected = std::wstring(399 - row.cut.size(), L'M') + row.expected;
        int logged = logs.size() == 3 && logs[1] == row.expected && logs[2] == fullExpected;
        if (!logged) printf("  %s: logged \"%ls\" and %u characters\n", row.what, logs.size() > 1 ? logs[1].c_str() : L"",
                            logs.size() > 2 ? (unsigned)logs[2].size() : 0u);
        CHECK(logged);

        // Greeting name: a long one, then the cut one, through "Add phone by
        // address", which opens the phone under the name it greeted with.
        replies.assign(2, std::string());
        std::vector<std::string> greetings;
        greetings.push_back(std::string(60, 'N'));
        greetings.push_back(row.cut);
        phone = StartPhone(&replies, greetings);
        REQUIRE(phone != NULL);
        HostReset(&host);
        std::wstring opened[2];
        for (int i = 0; i < 2; i++) {
            HostAnswer(&host, Widen(PhoneAddressText));
            WCHAR entry[MAX_PATH] = L"\\Add phone by address";
            WCHAR verb[] = L"open";
            DirtyStack();
            CHECK_EQ(host.FsExecuteFileW(NULL, entry, verb), ExecOpenPath);
            opened[i] = entry;
        }
        TestPhoneFinish(phone);
        int greeted = opened[0] == L"\\" + std::wstring(60, L'N') && opened[1] == L"\\" + row.expected;
        if (!greeted) printf("  %s: opened \"%ls\"\n", row.what, opened[1].c_str());
        CHECK(greeted);
    }
    HostUnload(&host);
}

static void ServeEmptyListing(SOCKET s, void* context) {
    std::string request;
    unsigned char code;
    if (TestPhoneRecvByte(s, &code) && TestPhoneRecvString(s, &request)) {
        TestPhoneSendByte(s, 0);
        std::string entry = Entry("only.txt") + std::string(1, '\0');
        TestPhoneSendAll(s, entry.data(), (int)entry.size());
    }
}

// A settings file written in the ANSI code page turned every character of a
// phone's name outside it into '?', so the address and pairing code went
// under another section than the one the phone is looked up by: such a
// phone could be added but never opened or paired.
TEST(phone_names_outside_the_ansi_code_page_keep_their_settings) {
    const char* names[] = {"Pixel \xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x93\xb1 phone", "Gal\xc3\xa1xia \xe2\x9c\x93",
                           "\xd0\x9c\xd0\xbe\xd0\xb9"};
    for (const char* name : names) {
        TestHost host;
        std::wstring folder = VTestScratchDir();
        REQUIRE(HostLoadOwn(&host, (folder + L"\\dll").c_str(), 2));
        std::wstring wide = Widen(name);
        // Added by address (greeting without a code), then opened: the
        // listing asks for the code, keeps it, and lists the folder.
        TestPhone* phone = TestPhoneStart(TestPhoneScriptFor(PhoneAddressText, name, Code, 4, ServeEmptyListing));
        REQUIRE(phone != NULL);
        HostAnswer(&host, Widen(PhoneAddressText));
        WCHAR entry[MAX_PATH] = L"\\Add phone by address";
        WCHAR verb[] = L"open";
        CHECK_EQ(host.FsExecuteFileW(NULL, entry, verb), ExecOpenPath);
        if (std::wstring(entry) != L"\\" + wide) {
            printf("  opened:");
            for (const WCHAR* p = entry; *p; p++) printf(" %04x", *p);
            printf("\n");
        }
        CHECK(std::wstring(entry) == L"\\" + wide);
        std::wstring stored = HostReadIni(&host, wide.c_str(), L"address");
        CHECK(stored == Widen(PhoneAddressText));

        HostAnswer(&host, Widen(Code));
        WIN32_FIND_DATAW data;
        HANDLE find = host.FsFindFirstW(entry, &data);
        CHECK(find != INVALID_HANDLE_VALUE);
        if (find != INVALID_HANDLE_VALUE) {
            CHECK_WSTR(data.cFileName, L"only.txt");
            host.FsFindClose(find);
        }
        // The code stays remembered: the next listing asks nothing.
        int asked = (int)HostRequestsOf(&host).size();
        find = host.FsFindFirstW(entry, &data);
        CHECK(find != INVALID_HANDLE_VALUE);
        if (find != INVALID_HANDLE_VALUE) host.FsFindClose(find);
        CHECK_EQ((int)HostRequestsOf(&host).size(), asked);
        TestPhoneFinish(phone);
        if (VTestCurrentFailed()) printf("  with the phone name %s\n", name);
        HostUnload(&host);
    }
}
