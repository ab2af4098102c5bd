// A phone that stops answering: silent before its greeting, after its
// greeting, in the middle of a download's content, of an entry stream, and
// one that stops reading an upload. The plug-in's 60-second send and receive
// time-outs end each call with the failure its result codes give, and
// nothing is left behind. The stalls run at the same time, one phone each,
// so the whole program takes about one time-out.
#include <stdio.h>

#include "mem_phone.h"
#include "robust_support.h"
#include "vtest.h"

enum { Cases = 5 };

struct StallCase {
    const char* what;
    const char* address;
    int before;  // 1: before the greeting, 2: after it, 0: in the request named by path
    const wchar_t* path;
    int expected;
};

struct Stall {
    StallCase c;
    RobustHost host;
    std::wstring folder;
    MemPhone* phone;
    int result;
    DWORD took;
    int leftBehind;
    std::vector<std::wstring> logs;
    std::vector<RobustRequest> requests;
};

static const char Code[] = "STALL1";

static DWORD WINAPI RunStall(void* argument) {
    Stall* s = (Stall*)argument;
    TestHost* h = &s->host.host;
    std::vector<WCHAR> path(s->c.path, s->c.path + wcslen(s->c.path) + 1);
    path.resize(MAX_PATH, 0);
    std::wstring target = s->folder + L"\\target.bin";
    std::wstring source = s->folder + L"\\source.bin";
    std::vector<WCHAR> local(target.begin(), target.end());
    local.push_back(0);
    std::vector<WCHAR> up(source.begin(), source.end());
    up.push_back(0);
    RemoteInfo info = {};
    DWORD start = GetTickCount();
    if (wcsstr(s->c.path, L"Add phone") != NULL) {
        RobustHostAnswer(&s->host, Widen(s->c.address));
        WCHAR verb[] = L"open";
        s->result = h->FsExecuteFileW(NULL, path.data(), verb);
    } else if (wcsstr(s->c.path, L"stall-u") != NULL) {
        s->result = h->FsPutFileW(up.data(), path.data(), 0);
    } else if (wcsstr(s->c.path, L".bin") != NULL) {
        s->result = h->FsGetFileW(path.data(), local.data(), 0, &info);
    } else {
        WIN32_FIND_DATAW data;
        HANDLE find = h->FsFindFirstW(path.data(), &data);
        s->result = find == INVALID_HANDLE_VALUE ? -(int)GetLastError() : 1;
        if (find != INVALID_HANDLE_VALUE) h->FsFindClose(find);
    }
    s->took = Elapsed(start);
    s->leftBehind = PathExists(target) + (int)FindPartFiles(s->folder).size();
    s->logs = RobustHostLogs(&s->host);
    s->requests = RobustHostRequests(&s->host);
    return 0;
}

TEST(silent_phones_end_in_the_time_outs) {
    static const StallCase cases[Cases] = {
        {"silent before the greeting (add by address)", "127.0.67.1", 1, L"\\Add phone by address", ExecDone},
        {"silent after the greeting (listing)", "127.0.67.2", 2, L"\\stall\\d", -ERROR_PATH_NOT_FOUND},
        {"silent in a download's content", "127.0.67.3", 0, L"\\stall\\d\\stall-f.bin", ResultReadError},
        {"silent in an entry stream", "127.0.67.4", 0, L"\\stall\\d\\stall-dir", -ERROR_PATH_NOT_FOUND},
        {"no longer reading an upload", "127.0.67.5", 0, L"\\stall\\d\\stall-u", ResultWriteError},
    };
    Rng rng = {11};
    std::string content = RngBytes(&rng, 4 << 20);
    // Larger than what the socket buffers hold, so that the upload's sends
    // block once the phone stops reading.
    std::string upload = RngBytes(&rng, 64 << 20);
    static Stall stalls[Cases];
    HANDLE threads[Cases];
    for (int i = 0; i < Cases; i++) {
        Stall* s = &stalls[i];
        s->c = cases[i];
        MemPhoneOptions options;
        options.address = s->c.address;
        options.name = "stall";
        options.pairingCode = Code;
        options.stallBeforeGreeting = s->c.before == 1;
        options.stallAfterGreeting = s->c.before == 2;
        s->phone = MemPhoneStart(options);
        REQUIRE(s->phone != NULL);
        MemPhoneAddFile(s->phone, "/d/stall-f.bin", content);
        for (int e = 0; e < 20; e++) MemPhoneAddFile(s->phone, "/d/stall-dir/e" + std::to_string(e), "x");
        s->folder = VTestScratchDir();
        REQUIRE(RobustHostLoad(&s->host, (s->folder + L"\\dll").c_str(), 50 + i));
        StartUnicodeSettings(s->host.host.iniPath);
        HostWriteIni(&s->host.host, L"stall", L"address", Widen(s->c.address).c_str());
        HostWriteIni(&s->host.host, L"stall", L"code", Widen(Code).c_str());
        if (wcsstr(s->c.path, L"stall-u") != NULL) REQUIRE(WriteWholeFile(s->folder + L"\\source.bin", upload));
    }
    // Each stall ends in about 60 s; far more is a hang.
    WatchdogStart(150000);
    WatchdogBusy(0, "five stalled phones");
    for (int i = 0; i < Cases; i++) {
        threads[i] = CreateThread(NULL, 0, RunStall, &stalls[i], 0, NULL);
        REQUIRE(threads[i] != NULL);
    }
    WaitForMultipleObjects(Cases, threads, TRUE, INFINITE);
    WatchdogIdle(0);
    for (int i = 0; i < Cases; i++) {
        Stall* s = &stalls[i];
        CloseHandle(threads[i]);
        printf("  %s: result %d after %lu ms, %u log lines, %u dialogs\n", s->c.what, s->result,
               (unsigned long)s->took, (unsigned)s->logs.size(), (unsigned)s->requests.size());
        CHECK_EQ(s->result, s->c.expected);
        // Ended by the 60-second time-out, not earlier and not much later.
        CHECK(s->took >= 55000 && s->took < 90000);
        CHECK_EQ(s->leftBehind, 0);
        MemPhoneStop(s->phone);
        RobustHostUnload(&s->host);
    }
    // What the user is told: no app at the address; the pairing-code prompt
    // (the phone greeted, so the code counts as not accepted); nothing for a
    // listing cut short; the lost connection for an upload whose final status
    // never came, or nothing when its send timed out.
    CHECK(stalls[0].logs.size() == 1 && stalls[0].logs[0] == L"No Vantrel app answers at this address.");
    CHECK(stalls[1].requests.size() == 1 && stalls[1].requests[0].type == RequestTypeText &&
          stalls[1].logs.empty());
    CHECK(stalls[2].logs.empty());
    CHECK(stalls[3].logs.empty());
    CHECK(stalls[4].logs.size() <= 1);
}
