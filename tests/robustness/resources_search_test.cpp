// The roads that broadcast or fail to connect, hundreds of times: phones
// that refuse the connection or whose address is dead (the connect waits its
// time), the search that follows with a responder that answers or stays
// silent, root listings, adding a phone by address with and without success,
// and pairing prompts answered with the right and the wrong code. Every
// result, every dialog and every log line is checked, and so is the number
// of broadcasts; afterwards the process holds no more handles than after the
// first round, and no ".part" file is left.
//
// The rounds alternate between a responder that answers every query and one
// that answers none, with all threads in the same phase. Holds udp8738.
#include <stdio.h>
#include <stdlib.h>

#include "handle_census.h"
#include "responder_client.h"
#include "robust_support.h"
#include "test_phone.h"
#include "vtest.h"

enum { Searchers = 4, WarmUpRounds = 1, MoverFiles = 6 };
// Nothing listens here: connections are refused at once.
static const char RefusedAddress[] = "127.0.70.9";
// On the test link, with no host behind it: the connect waits until it gives up.
static const char DeadAddress[] = "10.213.0.99";
static const wchar_t AddEntryName[] = L"Add phone by address";
static const wchar_t CodePrompt[] = L"Pairing code shown on the phone:";
static const wchar_t AddressPrompt[] = L"Address shown on the phone (for example 192.168.1.50):";
static const wchar_t NoAppAnswers[] = L"No Vantrel app answers at this address.";

// One thread with its own plug-in copy and settings file. Searchers 0..3
// each have a phone that moves (found only by the search, at 10.213.0.2<i>)
// and a phone at a loopback address; the last one only waits on the dead
// address.
struct Searcher {
    TestHost host;
    int index;
    std::wstring folder;
    std::wstring mover, local;          // phone names
    std::string moverAddress, localAddress;
    std::wstring moverCode, localCode;  // as typed; the phones hold them normalised
    TestPhone* moverPhone;
    TestPhone* localPhone;
    std::string upload;
    long calls;        // exported calls made
    long checks;
    long failures;
    long broadcasts;   // searches expected in the current phase
    long round;
    int answering;     // the responder's phase
};

static CRITICAL_SECTION printLock;

static void Failed(Searcher* s, const std::string& text) {
    s->failures++;
    EnterCriticalSection(&printLock);
    if (s->failures <= 12) printf("  searcher %d round %ld (%s): %s\n", s->index, s->round,
                                  s->answering ? "answering" : "silent", text.c_str());
    LeaveCriticalSection(&printLock);
}

static void Expect(Searcher* s, const char* what, long got, long expected) {
    s->checks++;
    if (got != expected) Failed(s, std::string(what) + ": " + std::to_string(got) + ", expected " + std::to_string(expected));
}

static void ExpectText(Searcher* s, const char* what, const std::wstring& got, const std::wstring& expected) {
    s->checks++;
    if (got != expected) Failed(s, std::string(what) + ": \"" + Narrow(got.c_str()) + "\", expected \"" + Narrow(expected.c_str()) + "\"");
}

// What the host saw since the last reset: the log lines, and the dialogs as
// "T:<prompt>" (text asked) or "M:<message>" (message shown).
static void ExpectTalk(Searcher* s, const char* what, const std::vector<std::wstring>& logs,
                       const std::vector<std::wstring>& dialogs) {
    std::vector<std::wstring> gotLogs = HostLogsOf(&s->host);
    std::vector<std::wstring> gotDialogs;
    for (const HostRequest& r : HostRequestsOf(&s->host)) {
        gotDialogs.push_back((r.type == RequestTypeText ? L"T:" : r.type == RequestTypeMessage ? L"M:" : L"?:") + r.text);
    }
    s->checks++;
    if (gotLogs == logs && gotDialogs == dialogs) return;
    std::string text = std::string(what) + ": host saw";
    for (const std::wstring& l : gotLogs) text += " [log " + Narrow(l.c_str()) + "]";
    for (const std::wstring& d : gotDialogs) text += " [" + Narrow(d.c_str()) + "]";
    text += "; expected";
    for (const std::wstring& l : logs) text += " [log " + Narrow(l.c_str()) + "]";
    for (const std::wstring& d : dialogs) text += " [" + Narrow(d.c_str()) + "]";
    Failed(s, text);
}

static std::vector<WCHAR> Buffer(const std::wstring& text, size_t size = 0) {
    std::vector<WCHAR> b(text.begin(), text.end());
    b.push_back(0);
    if (b.size() < size) b.resize(size, 0);
    return b;
}

static std::wstring Unreachable(const std::wstring& name) {
    return name + L" cannot be reached.\nStart the Vantrel app on the phone and check that it is on the same Wi-Fi.";
}

// A listing: the number of entries, or -(last error); names when asked.
static long List(Searcher* s, const std::wstring& path, std::vector<std::wstring>* names = NULL) {
    s->calls++;
    return HostList(&s->host, path, names);
}

static int Get(Searcher* s, const std::wstring& remote, const std::wstring& local, int flags) {
    s->calls++;
    return HostGet(&s->host, remote, local, flags);
}

static int Put(Searcher* s, const std::wstring& local, const std::wstring& remote) {
    s->calls++;
    return HostPut(&s->host, local, remote, CopyOverwrite);
}

// "open" on the entry; the buffer afterwards, as the host would read it.
static int AddByAddress(Searcher* s, std::wstring* buffer) {
    std::vector<WCHAR> b = Buffer(std::wstring(L"\\") + AddEntryName, 260);
    WCHAR verb[] = L"open";
    s->calls++;
    int result = s->host.FsExecuteFileW(NULL, b.data(), verb);
    *buffer = b.data();
    return result;
}

static std::vector<std::wstring> Sections(Searcher* s) {
    std::vector<WCHAR> buffer(65536, 0);
    DWORD used = GetPrivateProfileSectionNamesW(buffer.data(), (DWORD)buffer.size(), s->host.iniPath.c_str());
    std::vector<std::wstring> names;
    for (DWORD i = 0; i < used && buffer[i] != 0; i += (DWORD)wcslen(&buffer[i]) + 1) names.push_back(&buffer[i]);
    return names;
}

static std::wstring ReadIni(Searcher* s, const std::wstring& section, const wchar_t* key) {
    return HostReadIni(&s->host, section.c_str(), key);
}

static void WriteIni(Searcher* s, const std::wstring& section, const wchar_t* key, const std::wstring& value) {
    HostWriteIni(&s->host, section.c_str(), key, value.c_str());
}

// The phones every query hears while the responder answers, in order.
struct Heard {
    std::wstring name;
    std::string address;
};
static std::vector<Heard> heard;

static std::vector<ScriptedReply> AnsweringScript(void) {
    std::vector<ScriptedReply> replies;
    for (const Heard& h : heard) replies.push_back(ScriptedReply{h.address, "VTR1!" + Narrow(h.name.c_str()), 0});
    // Not replies: ignored.
    replies.push_back(ScriptedReply{"10.213.0.31", "VTR2!mover-0", 0});
    replies.push_back(ScriptedReply{"10.213.0.32", "VTR1!", 0});
    return replies;
}

static void ClearHostRecords(Searcher* s) {
    HostReset(&s->host);
}

// The root: the phones heard (when the responder answers), the remembered
// ones that were not, "Add phone by address"; and every phone heard has its
// address written.
static void CheckRoot(Searcher* s) {
    ClearHostRecords(s);
    std::vector<std::wstring> expected;
    if (s->answering) {
        for (const Heard& h : heard) expected.push_back(h.name);
    }
    for (const std::wstring& section : Sections(s)) {
        int wasHeard = 0;
        for (const Heard& h : heard) wasHeard = wasHeard || _wcsicmp(h.name.c_str(), section.c_str()) == 0;
        if (!wasHeard || !s->answering) expected.push_back(section);
    }
    expected.push_back(AddEntryName);
    std::vector<std::wstring> listed;
    long count = List(s, L"\\", &listed);
    s->broadcasts++;
    Expect(s, "root entries", count, (long)expected.size());
    s->checks++;
    if (listed != expected) {
        std::string text = "root listed";
        for (const std::wstring& n : listed) text += " [" + Narrow(n.c_str()) + "]";
        Failed(s, text);
    }
    if (s->answering) {
        for (const Heard& h : heard) ExpectText(s, "address written by the root", ReadIni(s, h.name, L"address"), Widen(h.address.c_str()));
    }
    ExpectTalk(s, "root listing", {}, {});
}

// The phone that moves, remembered at an address that refuses: every
// operation on it searches first.
static void ForgetMoverAddress(Searcher* s) { WriteIni(s, s->mover, L"address", Widen(RefusedAddress)); }

static std::wstring MoverPath(Searcher* s, const wchar_t* rest) { return L"\\" + s->mover + rest; }

static void CheckMoverAddress(Searcher* s, const char* what) {
    ExpectText(s, what, ReadIni(s, s->mover, L"address"),
               Widen(s->answering ? s->moverAddress.c_str() : RefusedAddress));
}

static void AnsweringRound(Searcher* s) {
    long r = s->round;
    std::wstring target = s->folder + L"\\down.bin";
    std::vector<std::wstring> none;

    ClearHostRecords(s);
    ForgetMoverAddress(s);
    Expect(s, "listing found by the search", List(s, MoverPath(s, L"\\d")), MoverFiles);
    s->broadcasts++;
    CheckMoverAddress(s, "address after the search");
    ExpectTalk(s, "listing found by the search", none, none);

    ForgetMoverAddress(s);
    Expect(s, "download found by the search", Get(s, MoverPath(s, L"\\d\\f1.bin"), target, CopyOverwrite), ResultOk);
    s->broadcasts++;
    std::string got, want;
    ReadBytes(target, &got);
    TestPhoneReadFile(s->moverPhone, "/d/f1.bin", &want);
    Expect(s, "downloaded content", Sha256Hex(got) == Sha256Hex(want), 1);
    DeleteFileW(target.c_str());

    ForgetMoverAddress(s);
    Expect(s, "download cut short", Get(s, MoverPath(s, L"\\d\\lost-f.bin"), target, 0), ResultReadError);
    s->broadcasts++;
    Expect(s, "target after a download cut short", PathExists(target), 0);

    if (r % 2 == 1) {
        ForgetMoverAddress(s);
        HostCancelAt(&s->host, 2);
        Expect(s, "download cancelled midway", Get(s, MoverPath(s, L"\\d\\slow-f.bin"), target, 0), ResultAborted);
        s->broadcasts++;
        HostCancelAt(&s->host, 0);
        Expect(s, "target after a cancel", PathExists(target), 0);
    }

    ForgetMoverAddress(s);
    std::string upName = "/up/u" + std::to_string(r) + ".bin";
    Expect(s, "upload found by the search", Put(s, s->folder + L"\\up.bin", MoverPath(s, L"\\up\\u") + std::to_wstring(r) + L".bin"),
           ResultOk);
    s->broadcasts++;
    std::string stored;
    TestPhoneReadFile(s->moverPhone, upName, &stored);
    Expect(s, "uploaded content", stored == s->upload, 1);

    // A phone the search does not hear, never remembered.
    ClearHostRecords(s);
    std::wstring stranger = L"stranger-" + std::to_wstring(s->index);
    Expect(s, "listing of a phone nobody hears", List(s, L"\\" + stranger + L"\\x"), -ERROR_PATH_NOT_FOUND);
    s->broadcasts++;
    ExpectTalk(s, "listing of a phone nobody hears", {Unreachable(stranger)}, {L"M:" + Unreachable(stranger)});
    Expect(s, "section for a phone nobody hears", ReadIni(s, stranger, L"address").empty() && ReadIni(s, stranger, L"code").empty(), 1);

    CheckRoot(s);

    // Found by the search with a wrong code: the new address is kept, and the
    // prompt asks until the code is right; no second search.
    ClearHostRecords(s);
    ForgetMoverAddress(s);
    WriteIni(s, s->mover, L"code", L"WRONG");
    HostAnswer(&s->host, L"still wrong");
    HostAnswer(&s->host, s->moverCode);
    Expect(s, "listing after a prompt", List(s, MoverPath(s, L"\\d")), MoverFiles);
    s->broadcasts++;
    CheckMoverAddress(s, "address found with a wrong code");
    ExpectTalk(s, "prompt answered wrong, then right", none, {std::wstring(L"T:") + CodePrompt, std::wstring(L"T:") + CodePrompt});
    Expect(s, "code kept protected", ReadIni(s, s->mover, L"code").compare(0, 6, L"dpapi:") == 0, 1);

    // The same for a file operation: it only logs.
    ClearHostRecords(s);
    ForgetMoverAddress(s);
    WriteIni(s, s->mover, L"code", L"WRONG");
    std::vector<WCHAR> removed = Buffer(MoverPath(s, L"\\d\\f2.bin"));
    s->calls++;
    Expect(s, "delete with a wrong code", s->host.FsDeleteFileW(removed.data()), 0);
    s->broadcasts++;
    Expect(s, "file kept", TestPhoneHas(s->moverPhone, "/d/f2.bin"), 1);
    CheckMoverAddress(s, "address found by a delete");
    ExpectTalk(s, "delete with a wrong code", {s->mover + L": the pairing code is wrong. Open the phone's folder again."}, none);

    if (r % 2 == 0) {
        // Wrong, then the prompt cancelled.
        ClearHostRecords(s);
        ForgetMoverAddress(s);
        HostAnswer(&s->host, L"nope");
        Expect(s, "listing with the prompt cancelled", List(s, MoverPath(s, L"\\d")), -ERROR_PATH_NOT_FOUND);
        s->broadcasts++;
        ExpectTalk(s, "prompt answered wrong, then cancelled", none,
                   {std::wstring(L"T:") + CodePrompt, std::wstring(L"T:") + CodePrompt});
    }
    WriteIni(s, s->mover, L"code", s->moverCode);
}

static void SilentRound(Searcher* s) {
    long r = s->round;
    std::wstring target = s->folder + L"\\down.bin";
    std::vector<std::wstring> none;

    // Nobody answers: both search windows pass.
    ClearHostRecords(s);
    ForgetMoverAddress(s);
    Expect(s, "listing nobody answers", List(s, MoverPath(s, L"\\d")), -ERROR_PATH_NOT_FOUND);
    s->broadcasts++;
    CheckMoverAddress(s, "address when nobody answers");
    ExpectTalk(s, "listing nobody answers", {Unreachable(s->mover)}, {L"M:" + Unreachable(s->mover)});

    ClearHostRecords(s);
    Expect(s, "download nobody answers", Get(s, MoverPath(s, L"\\d\\f1.bin"), target, CopyOverwrite), ResultReadError);
    s->broadcasts++;
    Expect(s, "target when nobody answers", PathExists(target), 0);
    ExpectTalk(s, "download nobody answers", {s->mover + L" cannot be reached. Is the app started on the phone?"}, none);

    if (r % 2 == 0) {
        ClearHostRecords(s);
        Expect(s, "upload nobody answers", Put(s, s->folder + L"\\up.bin", MoverPath(s, L"\\up\\x.bin")), ResultWriteError);
        s->broadcasts++;
        ExpectTalk(s, "upload nobody answers", {s->mover + L" cannot be reached. Is the app started on the phone?"}, none);
    }

    CheckRoot(s);

    // ---- No search: the phone at the loopback address ----

    // Added by address: the address replaces the remembered one, the code stays.
    ClearHostRecords(s);
    WriteIni(s, s->local, L"address", Widen(RefusedAddress));
    std::wstring codeBefore = ReadIni(s, s->local, L"code");
    HostAnswer(&s->host, Widen(s->localAddress.c_str()));
    std::wstring buffer;
    Expect(s, "add by address", AddByAddress(s, &buffer), ExecOpenPath);
    ExpectText(s, "path to open", buffer, L"\\" + s->local);
    ExpectText(s, "address added", ReadIni(s, s->local, L"address"), Widen(s->localAddress.c_str()));
    ExpectText(s, "code after adding", ReadIni(s, s->local, L"code"), codeBefore);
    ExpectTalk(s, "add by address", none, {std::wstring(L"T:") + AddressPrompt});

    // Refused, not an address, cancelled: nothing stored.
    std::vector<std::wstring> sections = Sections(s);
    std::wstring wrong = r % 3 == 0 ? Widen(RefusedAddress) : r % 3 == 1 ? L"phone.local" : L"255.255.255.255";
    ClearHostRecords(s);
    HostAnswer(&s->host, wrong);
    Expect(s, "add at an address where nobody answers", AddByAddress(s, &buffer), ExecDone);
    ExpectText(s, "path after a failed add", buffer, std::wstring(L"\\") + AddEntryName);
    ExpectTalk(s, "add at an address where nobody answers", {NoAppAnswers},
               {std::wstring(L"T:") + AddressPrompt, std::wstring(L"M:") + NoAppAnswers});
    ClearHostRecords(s);
    Expect(s, "add cancelled", AddByAddress(s, &buffer), ExecDone);
    ExpectTalk(s, "add cancelled", none, {std::wstring(L"T:") + AddressPrompt});
    s->checks++;
    if (Sections(s) != sections) Failed(s, "a failed add changed the sections");

    // The prompt at the remembered address: no code, right code typed.
    ClearHostRecords(s);
    HostWriteIni(&s->host, s->local.c_str(), L"code", NULL);
    HostAnswer(&s->host, s->localCode);
    std::wstring localFolder = L"\\" + s->local + L"\\d";
    Expect(s, "listing after the code was typed", List(s, localFolder), 3);
    ExpectTalk(s, "prompt answered right", none, {std::wstring(L"T:") + CodePrompt});

    // A wrong code remembered: wrong again, then right.
    ClearHostRecords(s);
    WriteIni(s, s->local, L"code", L"WRONG");
    HostAnswer(&s->host, L"wrong " + std::to_wstring(r));
    HostAnswer(&s->host, s->localCode);
    Expect(s, "listing after a wrong and a right code", List(s, localFolder), 3);
    ExpectTalk(s, "prompt answered wrong, then right", none, {std::wstring(L"T:") + CodePrompt, std::wstring(L"T:") + CodePrompt});

    // An empty answer gives up without a message.
    ClearHostRecords(s);
    WriteIni(s, s->local, L"code", L"WRONG");
    HostAnswer(&s->host, L"");
    Expect(s, "listing with an empty answer", List(s, localFolder), -ERROR_PATH_NOT_FOUND);
    ExpectTalk(s, "prompt answered empty", none, {std::wstring(L"T:") + CodePrompt});

    // A file operation with the wrong code: logged, no search.
    ClearHostRecords(s);
    std::vector<WCHAR> folder = Buffer(localFolder + L"\\new" + std::to_wstring(r));
    s->calls++;
    Expect(s, "make folder with a wrong code", s->host.FsMkDirW(folder.data()), 0);
    ExpectTalk(s, "make folder with a wrong code", {s->local + L": the pairing code is wrong. Open the phone's folder again."}, none);
    WriteIni(s, s->local, L"code", s->localCode);
    ClearHostRecords(s);
    s->calls += 2;
    Expect(s, "make folder", s->host.FsMkDirW(folder.data()), 1);
    Expect(s, "remove folder", s->host.FsRemoveDirW(folder.data()), 1);
    ExpectTalk(s, "folder commands", none, none);
}

// The last searcher: a phone remembered at the dead address, and a phone
// added at it; each waits out the connect. Only every other round.
static void DeadRound(Searcher* s) {
    if (s->round % 2 != 0) return;
    std::vector<std::wstring> none;
    ClearHostRecords(s);
    if (s->answering) {
        std::wstring dead = L"dead-" + std::to_wstring(s->index);
        WriteIni(s, dead, L"address", Widen(DeadAddress));
        DWORD start = GetTickCount();
        Expect(s, "listing of a dead address", List(s, L"\\" + dead + L"\\x"), -ERROR_PATH_NOT_FOUND);
        s->broadcasts++;
        Expect(s, "the connect waited", Elapsed(start) >= 2500, 1);
        ExpectTalk(s, "listing of a dead address", {Unreachable(dead)}, {L"M:" + Unreachable(dead)});
        ExpectText(s, "address kept", ReadIni(s, dead, L"address"), Widen(DeadAddress));
    } else {
        std::vector<std::wstring> sections = Sections(s);
        HostAnswer(&s->host, Widen(DeadAddress));
        std::wstring buffer;
        Expect(s, "add at a dead address", AddByAddress(s, &buffer), ExecDone);
        ExpectTalk(s, "add at a dead address", {NoAppAnswers},
                   {std::wstring(L"T:") + AddressPrompt, std::wstring(L"M:") + NoAppAnswers});
        s->checks++;
        if (Sections(s) != sections) Failed(s, "an add at a dead address changed the sections");
    }
}

static DWORD WINAPI RunPhase(void* argument) {
    Searcher* s = (Searcher*)argument;
    WatchdogBusy(s->index, "searcher " + std::to_string(s->index) + ", round " + std::to_string(s->round) +
                               (s->answering ? ", answering" : ", silent"));
    if (s->index == Searchers) {
        DeadRound(s);
    } else if (s->answering) {
        AnsweringRound(s);
    } else {
        SilentRound(s);
    }
    WatchdogIdle(s->index);
    return 0;
}

static Searcher searchers[Searchers + 1];

// Runs one phase on every searcher at once; returns the searches expected.
static long RunPhaseOnAll(long round, int answering) {
    HANDLE threads[Searchers + 1];
    long expected = 0;
    for (int i = 0; i <= Searchers; i++) {
        searchers[i].round = round;
        searchers[i].answering = answering;
        searchers[i].broadcasts = 0;
        threads[i] = CreateThread(NULL, 0, RunPhase, &searchers[i], 0, NULL);
        if (threads[i] == NULL) RunPhase(&searchers[i]);
    }
    for (int i = 0; i <= Searchers; i++) {
        if (threads[i] != NULL) {
            WaitForSingleObject(threads[i], INFINITE);
            CloseHandle(threads[i]);
        }
        expected += searchers[i].broadcasts;
    }
    return expected;
}

static long LimitedQueries(const std::vector<SeenQuery>& queries) {
    long n = 0;
    for (const SeenQuery& q : queries) n += q.destination == "255.255.255.255" && q.bytes == "VTR1?";
    return n;
}

static int QuiesceAll(void) {
    int ok = 1;
    for (int i = 0; i < Searchers; i++) {
        ok = TestPhoneQuiesce(searchers[i].moverPhone, 20000) && ok;
        ok = TestPhoneQuiesce(searchers[i].localPhone, 20000) && ok;
    }
    return ok;
}

TEST(searches_failed_connects_prompts_and_adds_leave_no_handles_or_part_files) {
    InitializeCriticalSection(&printLock);
    long rounds = EnvNumber("VANTREL_SEARCH_ROUNDS", 6);
    WatchdogStart(150000);
    Responder responder;
    REQUIRE(StartResponder(&responder));
    Rng rng = {8738};
    heard.clear();
    for (int i = 0; i <= Searchers; i++) {
        Searcher* s = &searchers[i];
        s->index = i;
        s->folder = VTestScratchDir();
        s->calls = s->checks = s->failures = 0;
        REQUIRE(HostLoadOwn(&s->host, (s->folder + L"\\dll").c_str(), 40 + i));
        StartUnicodeSettings(s->host.iniPath);
        if (i == Searchers) continue;
        s->mover = L"mover-" + std::to_wstring(i);
        s->local = L"local-" + std::to_wstring(i);
        s->moverAddress = "10.213.0.2" + std::to_string(i);
        s->localAddress = "127.0.70.1" + std::to_string(i);
        s->moverCode = L"mover-" + std::to_wstring(i) + L"x";
        s->localCode = L"Local " + std::to_wstring(i) + L" y";
        s->moverPhone = TestPhoneStart(TestPhoneFilesScript(s->moverAddress, Narrow(s->mover.c_str()), "MOVER" + std::to_string(i) + "X"));
        REQUIRE(s->moverPhone != NULL);
        s->localPhone = TestPhoneStart(TestPhoneFilesScript(s->localAddress, Narrow(s->local.c_str()), "LOCAL" + std::to_string(i) + "Y"));
        REQUIRE(s->localPhone != NULL);
        for (int f = 0; f < MoverFiles - 2; f++) {
            TestPhoneAddFile(s->moverPhone, "/d/f" + std::to_string(f) + ".bin", RngBytes(&rng, 1000 + 20000 * f));
        }
        TestPhoneAddFile(s->moverPhone, "/d/lost-f.bin", RngBytes(&rng, 200000));
        TestPhoneAddFile(s->moverPhone, "/d/slow-f.bin", RngBytes(&rng, 640 << 10));
        TestPhoneAddFolder(s->moverPhone, "/up");
        for (int f = 0; f < 3; f++) TestPhoneAddFile(s->localPhone, "/d/g" + std::to_string(f), std::string(10 + f, 'g'));
        s->upload = RngBytes(&rng, 100000);
        REQUIRE(WriteBytes(s->folder + L"\\up.bin", s->upload));
        WriteIni(s, s->mover, L"address", Widen(RefusedAddress));
        WriteIni(s, s->mover, L"code", s->moverCode);
        WriteIni(s, s->local, L"address", Widen(s->localAddress.c_str()));
        WriteIni(s, s->local, L"code", s->localCode);
        heard.push_back(Heard{s->mover, s->moverAddress});
    }
    // Heard, but no phone app behind it.
    heard.push_back(Heard{L"elsewhere", "10.213.0.30"});
    std::vector<ScriptedReply> answering = AnsweringScript();

    long handlesBefore = 0, callsBefore = 0;
    std::vector<HandleRecord> censusBefore;
    long searchesExpected = 0, queriesSeen = 0, phaseProblems = 0;
    DWORD start = GetTickCount(), measuredStart = start;
    for (long round = 0; round < WarmUpRounds + rounds; round++) {
        if (round == WarmUpRounds) {
            REQUIRE(QuiesceAll());
            handlesBefore = CountProcessHandles();
            censusBefore = TakeHandleCensus();
            for (const Searcher& s : searchers) callsBefore += s.calls;
            measuredStart = GetTickCount();
        }
        for (int answers = 1; answers >= 0; answers--) {
            REQUIRE(ArmResponder(&responder, answers ? answering : std::vector<ScriptedReply>(), answers, answers));
            long expected = RunPhaseOnAll(round, answers);
            long seen = LimitedQueries(ReportResponder(&responder));
            // A search that hears nothing asks twice.
            long wanted = answers ? expected : 2 * expected;
            searchesExpected += expected;
            queriesSeen += seen;
            if (seen != wanted) {
                phaseProblems++;
                printf("  round %ld (%s): the responder saw %ld queries, expected %ld\n", round,
                       answers ? "answering" : "silent", seen, wanted);
            }
        }
    }
    DWORD took = Elapsed(measuredStart);
    REQUIRE(QuiesceAll());
    long handlesAfter = SettledHandleCount(handlesBefore);
    std::vector<HandleRecord> censusAfter = TakeHandleCensus();
    StopResponder(&responder);

    long calls = 0, checks = 0, failures = 0, connections = 0;
    for (const Searcher& s : searchers) {
        calls += s.calls;
        checks += s.checks;
        failures += s.failures;
    }
    for (int i = 0; i < Searchers; i++) {
        connections += TestPhoneCount(searchers[i].moverPhone).connections + TestPhoneCount(searchers[i].localPhone).connections;
    }
    printf("  %ld calls (%ld measured, %ld checks) on %d threads in %lu ms (measured %lu ms); %ld searches, %ld"
           " queries seen by the responder; %ld connections served\n", calls, calls - callsBefore, checks, Searchers + 1,
           (unsigned long)Elapsed(start), (unsigned long)took, searchesExpected, queriesSeen, connections);
    printf("  handles %ld before, %ld after\n", handlesBefore, handlesAfter);
    CHECK_EQ(failures, 0);
    CHECK_EQ(phaseProblems, 0);
    CHECK(handlesBefore > 0);
    CHECK(handlesAfter <= handlesBefore);
    if (handlesAfter > handlesBefore) printf("%s", DescribeNewHandles(censusBefore, censusAfter).c_str());
    for (const Searcher& s : searchers) {
        std::vector<std::wstring> parts = FindPartFiles(s.folder);
        for (const std::wstring& p : parts) printf("  left behind: %ls\n", p.c_str());
        CHECK(parts.empty());
    }
    for (int i = 0; i < Searchers; i++) {
        TestPhoneFinish(searchers[i].moverPhone);
        TestPhoneFinish(searchers[i].localPhone);
    }
    // Only now, with every thread of the test gone (see resources_test).
    CHECK_EQ(ValidateHeaps(), 0);
    for (Searcher& s : searchers) HostUnload(&s.host);
}
