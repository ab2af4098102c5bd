// A phone that stops answering: silent before its greeting, after its
// greeting, before the status of a listing, of a folder command or of an
// upload's end, in the middle of a download's content, of an entry stream or
// of one entry,
// and one that stops reading an upload. The plug-in's 60-second send and
// receive time-outs end each call with the failure its result codes give,
// telling the user exactly what that failure calls for, and nothing is left
// behind. The stalls run at the same time, one phone each, so the whole
// program takes about one time-out.
#include <stdio.h>

#include "robust_support.h"
#include "test_phone.h"
#include "vtest.h"

enum StallOp { StallAddPhone, StallList, StallGet, StallPut, StallMkDir };

struct StallDialog {
    int type;
    const wchar_t* text;
};

struct StallCase {
    const char* what;
    const char* address;
    int before;  // 1: before the greeting, 2: after it, 0: in the request named by path
    int op;
    const wchar_t* path;
    int expected;
    const wchar_t* log;  // the one log line, or NULL for none
    StallDialog dialogs[2];  // in order; type -1 ends the list
};

struct Stall {
    StallCase c;
    TestHost host;
    std::wstring folder;
    TestPhone* phone;
    int result;
    DWORD took;
    int leftBehind;
    std::vector<std::wstring> logs;
    std::vector<HostRequest> requests;
};

static const char Code[] = "STALL1";
static const wchar_t NoApp[] = L"No Vantrel app answers at this address.";
static const wchar_t Lost[] = L"The connection to the phone was lost.";

static DWORD WINAPI RunStall(void* argument) {
    Stall* s = (Stall*)argument;
    TestHost* h = &s->host;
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
    if (s->c.op == StallAddPhone) {
        HostAnswer(&s->host, Widen(s->c.address));
        WCHAR verb[] = L"open";
        s->result = h->FsExecuteFileW(NULL, path.data(), verb);
    } else if (s->c.op == StallPut) {
        s->result = h->FsPutFileW(up.data(), path.data(), 0);
    } else if (s->c.op == StallGet) {
        s->result = h->FsGetFileW(path.data(), local.data(), 0, &info);
    } else if (s->c.op == StallMkDir) {
        s->result = h->FsMkDirW(path.data());
    } else {
        WIN32_FIND_DATAW data;
        HANDLE find = h->FsFindFirstW(path.data(), &data);
        s->result = find == INVALID_HANDLE_VALUE ? -(int)GetLastError() : 1;
        if (find != INVALID_HANDLE_VALUE) h->FsFindClose(find);
    }
    s->took = Elapsed(start);
    s->leftBehind = PathExists(target) + (int)FindPartFiles(s->folder).size();
    s->logs = HostLogsOf(&s->host);
    s->requests = HostRequestsOf(&s->host);
    return 0;
}

// What the user is told: no app at the address (the greeting never came);
// the pairing-code prompt (the phone greeted, so the code counts as not
// accepted); the lost connection where a status never came; nothing where
// a listing's entries, a download's content or an upload's content stop.
static const StallCase cases[] = {
    {"silent before the greeting (add by address)", "127.0.67.1", 1, StallAddPhone, L"\\Add phone by address",
     ExecDone, NoApp, {{RequestTypeText, L"Address shown on the phone (for example 192.168.1.50):"},
                       {RequestTypeMessage, NoApp}}},
    {"silent after the greeting (listing)", "127.0.67.2", 2, StallList, L"\\stall\\d", -ERROR_PATH_NOT_FOUND, NULL,
     {{RequestTypeText, L"Pairing code shown on the phone:"}, {-1, NULL}}},
    {"silent in a download's content", "127.0.67.3", 0, StallGet, L"\\stall\\d\\stall-f.bin", ResultReadError, NULL,
     {{-1, NULL}, {-1, NULL}}},
    {"silent in an entry stream", "127.0.67.4", 0, StallList, L"\\stall\\d\\stall-dir", -ERROR_PATH_NOT_FOUND, NULL,
     {{-1, NULL}, {-1, NULL}}},
    {"silent inside an entry", "127.0.67.9", 0, StallList, L"\\stall\\d\\halt-dir", -ERROR_PATH_NOT_FOUND, NULL,
     {{-1, NULL}, {-1, NULL}}},
    {"no longer reading an upload", "127.0.67.5", 0, StallPut, L"\\stall\\d\\stall-u", ResultWriteError, NULL,
     {{-1, NULL}, {-1, NULL}}},
    {"silent before the status of a listing", "127.0.67.6", 0, StallList, L"\\stall\\d\\hush-dir",
     -ERROR_PATH_NOT_FOUND, Lost, {{-1, NULL}, {-1, NULL}}},
    {"silent before the final status of an upload", "127.0.67.7", 0, StallPut, L"\\stall\\d\\hush-u",
     ResultWriteError, Lost, {{-1, NULL}, {-1, NULL}}},
    {"silent before the status of a folder command", "127.0.67.8", 0, StallMkDir, L"\\stall\\d\\hush-new", 0, Lost,
     {{-1, NULL}, {-1, NULL}}},
};
enum { Cases = sizeof cases / sizeof cases[0] };

TEST(silent_phones_end_in_the_time_outs) {
    Rng rng = {11};
    std::string content = RngBytes(&rng, 4 << 20);
    // Larger than what the socket buffers hold, so that the upload's sends
    // block once the phone stops reading.
    std::string upload = RngBytes(&rng, 64 << 20);
    // Sent whole before the phone falls silent.
    std::string small = RngBytes(&rng, 300000);
    static Stall stalls[Cases];
    HANDLE threads[Cases];
    for (int i = 0; i < Cases; i++) {
        Stall* s = &stalls[i];
        s->c = cases[i];
        TestPhoneScript script = TestPhoneFilesScript(s->c.address, "stall", Code);
        script.behaviours[0].stallBeforeGreeting = s->c.before == 1;
        script.behaviours[0].stallAfterGreeting = s->c.before == 2;
        s->phone = TestPhoneStart(script);
        REQUIRE(s->phone != NULL);
        TestPhoneAddFile(s->phone, "/d/stall-f.bin", content);
        for (int e = 0; e < 20; e++) {
            TestPhoneAddFile(s->phone, "/d/stall-dir/e" + std::to_string(e), "x");
            TestPhoneAddFile(s->phone, "/d/halt-dir/e" + std::to_string(e), "x");
        }
        TestPhoneAddFolder(s->phone, "/d/hush-dir");
        s->folder = VTestScratchDir();
        REQUIRE(HostLoadOwnWithPhone(&s->host, (s->folder + L"\\dll").c_str(), 50 + i, L"stall", s->c.address,
                                     Widen(Code).c_str()));
        if (s->c.op == StallPut) {
            REQUIRE(WriteBytes(s->folder + L"\\source.bin", wcsstr(s->c.path, L"stall-") ? upload : small));
        }
    }
    // Each stall ends in about 60 s; far more is a hang.
    WatchdogStart(150000);
    WatchdogBusy(0, "stalled phones");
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
        int logsOk = s->c.log == NULL ? s->logs.empty() : s->logs.size() == 1 && s->logs[0] == s->c.log;
        size_t dialogs = 0;
        while (dialogs < 2 && s->c.dialogs[dialogs].type >= 0) dialogs++;
        int dialogsOk = s->requests.size() == dialogs;
        for (size_t d = 0; dialogsOk && d < dialogs; d++) {
            dialogsOk = s->requests[d].type == s->c.dialogs[d].type && s->requests[d].text == s->c.dialogs[d].text &&
                        s->requests[d].title == L"Vantrel";
        }
        if (!logsOk || !dialogsOk) {
            for (const std::wstring& l : s->logs) printf("    logged: %s\n", Narrow(l.c_str()).c_str());
            for (const HostRequest& r : s->requests) {
                printf("    dialog type %d: %s\n", r.type, Narrow(r.text.c_str()).c_str());
            }
        }
        CHECK(logsOk);
        CHECK(dialogsOk);
        TestPhoneFinish(s->phone);
        HostUnload(&s->host);
    }
}
