// A busy host: one plug-in copy, as the file manager loads it, used from many
// threads at once against several phones: downloads and uploads on background
// threads, listings and folder commands on others, the operation notices
// that raise and lower the guards arriving from yet another thread, root
// listings, pairing prompts and adds by address writing the settings file
// that every other call reads, and two downloads of one file into one target
// at the same time. Every file must arrive whole (SHA-256 compared), every
// result must be right, the guards must refuse exactly what they guard, every
// transfer's progress reports must come on its own thread, from 0 to 100,
// with its own names, and the settings file must keep every phone.
// The root listings broadcast: this holds udp8738.
#include <stdio.h>
#include <stdlib.h>

#include <map>

#include "responder_client.h"
#include "robust_support.h"
#include "test_phone.h"
#include "vtest.h"

enum { Phones = 3, StableFiles = 40, DataFiles = 12 };
static const char* const Addresses[Phones] = {"127.0.66.11", "127.0.66.12", "127.0.66.13"};
static const wchar_t* const Names[Phones] = {L"busy-a", L"busy-b", L"busy-c"};
static const char* const Codes[Phones] = {"BUSYA1", "BUSYB2", "BUSYC3"};

static TestHost host;
static TestPhone* phones[Phones];

struct Transfer {
    std::wstring source;
    std::wstring target;
    int completed;  // a failed one has no 100 % report
};

struct Job {
    int index;
    std::wstring folder;
    long operations;
    long failures;
    long bytes;
    std::vector<Transfer> transfers;  // in order, for the progress check
    DWORD threadId;
};

static CRITICAL_SECTION printLock;

static void Fail(Job* job, const char* format, const std::wstring& what, long a, long b) {
    job->failures++;
    EnterCriticalSection(&printLock);
    if (job->failures <= 10) {
        printf("  thread %d: ", job->index);
        printf(format, Narrow(what.c_str()).c_str(), a, b);
        printf("\n");
    }
    LeaveCriticalSection(&printLock);
}

static std::vector<WCHAR> Buffer(const std::wstring& text) {
    std::vector<WCHAR> b(text.begin(), text.end());
    b.push_back(0);
    return b;
}

static std::string PhonePath(const std::wstring& hostPath) {
    size_t second = hostPath.find(L'\\', 1);
    std::string path = Narrow(hostPath.substr(second).c_str());
    for (char& c : path) {
        if (c == '\\') c = '/';
    }
    return path;
}

static DWORD WINAPI Download(void* argument) {
    Job* job = (Job*)argument;
    job->threadId = GetCurrentThreadId();
    for (int pass = 0; pass < 4; pass++) {
        for (int f = 0; f < DataFiles; f++) {
            // Mostly its own phone, every third file from the next one.
            int p = (job->index + (f % 3 == 2 ? 1 : 0)) % Phones;
            std::wstring remote = L"\\" + std::wstring(Names[p]) + L"\\data\\d" + std::to_wstring(f) + L".bin";
            std::wstring local = job->folder + L"\\d" + std::to_wstring(f) + L".bin";
            int result = HostGet(&host, remote, local, CopyOverwrite);
            job->operations++;
            job->transfers.push_back(Transfer{remote, local, 1});
            std::string got, want;
            ReadBytes(local, &got);
            TestPhoneReadFile(phones[p], PhonePath(remote), &want);
            if (result != ResultOk || Sha256Hex(got) != Sha256Hex(want)) {
                Fail(job, "download of %s: result %ld, %ld bytes arrived", remote, result, (long)got.size());
            }
            job->bytes += (long)got.size();
        }
    }
    return 0;
}

static DWORD WINAPI Upload(void* argument) {
    Job* job = (Job*)argument;
    job->threadId = GetCurrentThreadId();
    Rng rng = {(uint64_t)job->index * 7919 + 1};
    for (int n = 0; n < 24; n++) {
        std::string content = RngBytes(&rng, n == 0 ? 0 : RngBelow(&rng, 2 << 20));
        std::wstring local = job->folder + L"\\u" + std::to_wstring(n) + L".bin";
        WriteBytes(local, content);
        int p = job->index % Phones;
        std::wstring remote = L"\\" + std::wstring(Names[p]) + L"\\up\\u" + std::to_wstring(job->index) + L"_" +
                              std::to_wstring(n) + L".bin";
        int result = HostPut(&host, local, remote, 0);
        job->operations++;
        job->transfers.push_back(Transfer{local, remote, 1});
        std::string stored;
        TestPhoneReadFile(phones[p], PhonePath(remote), &stored);
        if (result != ResultOk || Sha256Hex(stored) != Sha256Hex(content)) {
            Fail(job, "upload to %s: result %ld, the phone holds %ld bytes", remote, result, (long)stored.size());
        }
        job->bytes += (long)content.size();
    }
    return 0;
}

static DWORD WINAPI List(void* argument) {
    Job* job = (Job*)argument;
    job->threadId = GetCurrentThreadId();
    for (int n = 0; n < 90; n++) {
        int p = (n + job->index) % Phones;
        std::wstring path = L"\\" + std::wstring(Names[p]) + L"\\stable";
        std::vector<WCHAR> b = Buffer(path);
        WIN32_FIND_DATAW data;
        std::map<std::wstring, uint64_t> listed;
        HANDLE find = host.FsFindFirstW(b.data(), &data);
        if (find != INVALID_HANDLE_VALUE) {
            do {
                listed[data.cFileName] = ((uint64_t)data.nFileSizeHigh << 32) | data.nFileSizeLow;
            } while (host.FsFindNextW(find, &data));
            host.FsFindClose(find);
        }
        job->operations++;
        int same = listed.size() == StableFiles;
        for (int f = 0; same && f < StableFiles; f++) {
            std::string content;
            TestPhoneReadFile(phones[p], "/stable/s" + std::to_string(f) + ".txt", &content);
            auto it = listed.find(L"s" + std::to_wstring(f) + L".txt");
            same = it != listed.end() && it->second == content.size();
        }
        if (!same) Fail(job, "listing of %s: %ld entries, expected %ld", path, (long)listed.size(), StableFiles);
    }
    return 0;
}

// ---- Folder commands, and the guards raised from another thread ----

static HANDLE raiseGuards, guardsUp, lowerGuards, guardsDown;
static volatile LONG guardRounds = 0;

static DWORD WINAPI Notices(void* argument) {
    (void)argument;
    for (;;) {
        WaitForSingleObject(raiseGuards, INFINITE);
        if (InterlockedCompareExchange(&guardRounds, 0, 0) < 0) return 0;
        WCHAR root[] = L"\\";
        WCHAR top[] = L"\\busy-a";
        host.FsStatusInfoW(root, 0, 8);  // delete in the root
        host.FsStatusInfoW(top, 0, 3);   // move at a phone's top level
        SetEvent(guardsUp);
        WaitForSingleObject(lowerGuards, INFINITE);
        host.FsStatusInfoW(root, 1, 8);
        host.FsStatusInfoW(top, 1, 3);
        SetEvent(guardsDown);
    }
}

static void Check(Job* job, const wchar_t* what, const std::wstring& path, long got, long expected) {
    job->operations++;
    if (got != expected) Fail(job, (Narrow(what) + " %s: %ld, expected %ld").c_str(), path, got, expected);
}

static DWORD WINAPI Commands(void* argument) {
    Job* job = (Job*)argument;
    job->threadId = GetCurrentThreadId();
    for (int n = 0; n < 40; n++) {
        int p = n % Phones;
        std::wstring base = L"\\" + std::wstring(Names[p]) + L"\\work\\";
        std::wstring folder = base + L"f" + std::to_wstring(n), file = base + L"w" + std::to_wstring(n) + L".txt";
        TestPhoneAddFile(phones[p], PhonePath(file), "work " + std::to_string(n));
        std::vector<WCHAR> f = Buffer(folder), a = Buffer(file), b = Buffer(file + L".moved"), c = Buffer(file + L".copy");
        RemoteInfo info = {};
        Check(job, L"make folder", folder, host.FsMkDirW(f.data()), 1);
        Check(job, L"make folder again", folder, host.FsMkDirW(f.data()), 0);

        // Guards up: delete and move are refused without a request, a copy
        // and a plain download are not.
        SetEvent(raiseGuards);
        WaitForSingleObject(guardsUp, INFINITE);
        long deletesBefore = TestPhoneCount(phones[p]).requests[4];
        Check(job, L"guarded delete", file, host.FsDeleteFileW(a.data()), 0);
        Check(job, L"guarded folder removal", folder, host.FsRemoveDirW(f.data()), 0);
        Check(job, L"delete requests sent while guarded", folder, TestPhoneCount(phones[p]).requests[4] - deletesBefore,
              0);
        Check(job, L"guarded move", file, host.FsRenMovFileW(a.data(), b.data(), 1, 0, &info), ResultNotSupported);
        Check(job, L"copy while guarded", file, host.FsRenMovFileW(a.data(), c.data(), 0, 0, &info), ResultOk);
        job->transfers.push_back(Transfer{file, file + L".copy", 1});
        std::wstring local = job->folder + L"\\moving.txt";
        std::vector<WCHAR> l = Buffer(local);
        Check(job, L"guarded moving download", file, host.FsGetFileW(a.data(), l.data(), CopyMove, &info),
              ResultNotSupported);
        Check(job, L"plain download while guarded", file,
              host.FsGetFileW(a.data(), l.data(), CopyOverwrite, &info), ResultOk);
        job->transfers.push_back(Transfer{file, local, 1});
        // A delete that starts deeper lowers the delete guard at its start.
        std::vector<WCHAR> deeper = Buffer(base);
        host.FsStatusInfoW(deeper.data(), 0, 8);
        Check(job, L"delete after a deeper start", file + L".copy", host.FsDeleteFileW(c.data()), 1);
        host.FsStatusInfoW(deeper.data(), 1, 8);
        SetEvent(lowerGuards);
        WaitForSingleObject(guardsDown, INFINITE);

        Check(job, L"move", file, host.FsRenMovFileW(a.data(), b.data(), 1, 0, &info), ResultOk);
        job->transfers.push_back(Transfer{file, file + L".moved", 1});
        Check(job, L"moved file on the phone", file, TestPhoneHas(phones[p], PhonePath(file + L".moved")), 1);
        Check(job, L"delete", file, host.FsDeleteFileW(b.data()), 1);
        Check(job, L"remove folder", folder, host.FsRemoveDirW(f.data()), 1);
        Check(job, L"left on the phone", folder,
              TestPhoneHas(phones[p], PhonePath(folder)) + TestPhoneHas(phones[p], PhonePath(file + L".moved")), 0);
    }
    InterlockedExchange(&guardRounds, -1);
    SetEvent(raiseGuards);
    return 0;
}

// ---- The settings file written while the others read it ----

enum { HeardPhones = 2, HeardFiles = 5, SettingsRounds = 16 };
// Heard by every search (the responder answers each query): a phone with an
// app behind it, whose code the prompt learns, and one without.
static const char* const HeardAddresses[HeardPhones] = {"10.213.0.24", "10.213.0.25"};
static const wchar_t* const HeardNames[HeardPhones] = {L"busy-d", L"busy-e"};
static const char HeardCode[] = "BUSYD4";
// Added by address; remembered with its code from the start.
static const char AddedAddress[] = "127.0.66.14";
static const wchar_t AddedName[] = L"busy-f";
static const char AddedCode[] = "BUSYF5";
static const wchar_t AddEntry[] = L"Add phone by address";
static volatile LONG textDialogs = 0;  // the prompts the settings thread makes the plug-in show

static std::vector<std::wstring> SectionNames(void) {
    std::vector<WCHAR> buffer(65536, 0);
    DWORD used = GetPrivateProfileSectionNamesW(buffer.data(), (DWORD)buffer.size(), host.iniPath.c_str());
    std::vector<std::wstring> names;
    for (DWORD i = 0; i < used && buffer[i] != 0; i += (DWORD)wcslen(&buffer[i]) + 1) names.push_back(&buffer[i]);
    return names;
}

static long ListNames(const std::wstring& path, std::vector<std::wstring>* names) {
    return HostList(&host, path, names);
}

static std::wstring Setting(const wchar_t* section, const wchar_t* key) { return HostReadIni(&host, section, key); }

// Root listings (which write the heard phones' addresses), a pairing prompt
// (which writes a code) and adds by address (which write an address, also
// of the phones the other threads are using), while they transfer and list.
static DWORD WINAPI Settings(void* argument) {
    Job* job = (Job*)argument;
    job->threadId = GetCurrentThreadId();
    for (int n = 0; n < SettingsRounds; n++) {
        std::vector<std::wstring> expected(HeardNames, HeardNames + HeardPhones);
        for (const std::wstring& section : SectionNames()) {
            int heard = 0;
            for (int h = 0; h < HeardPhones; h++) heard = heard || _wcsicmp(section.c_str(), HeardNames[h]) == 0;
            if (!heard) expected.push_back(section);
        }
        expected.push_back(AddEntry);
        std::vector<std::wstring> listed;
        ListNames(L"\\", &listed);
        Check(job, L"root entries", L"\\", (long)listed.size(), (long)expected.size());
        Check(job, L"root listed as expected", L"\\", listed == expected, 1);
        for (int h = 0; h < HeardPhones; h++) {
            Check(job, L"address written by the root", HeardNames[h],
                  Setting(HeardNames[h], L"address") == Widen(HeardAddresses[h]), 1);
        }

        // No code remembered: the prompt asks (twice when the first answer is
        // wrong), and the right code is kept.
        HostWriteIni(&host, HeardNames[0], L"code", NULL);
        if (n % 2 == 1) {
            HostAnswer(&host, L"wrong " + std::to_wstring(n));
            InterlockedIncrement(&textDialogs);
        }
        HostAnswer(&host, L"busy d4");
        InterlockedIncrement(&textDialogs);
        std::wstring heardFolder = std::wstring(L"\\") + HeardNames[0] + L"\\stable";
        Check(job, L"listing after the prompt", heardFolder, ListNames(heardFolder, &listed), HeardFiles);
        Check(job, L"code kept protected", heardFolder, Setting(HeardNames[0], L"code").compare(0, 6, L"dpapi:") == 0, 1);

        // Added by address: a new phone, or one the other threads are using
        // (its address written again, its code kept).
        int again = n % 2 == 0;
        const wchar_t* name = again ? Names[(n / 2) % Phones] : AddedName;
        std::wstring address = Widen(again ? Addresses[(n / 2) % Phones] : AddedAddress);
        if (!again) HostWriteIni(&host, AddedName, L"address", L"127.0.66.99");
        std::wstring codeBefore = Setting(name, L"code");
        HostAnswer(&host, address);
        InterlockedIncrement(&textDialogs);
        std::vector<WCHAR> entry = Buffer(std::wstring(L"\\") + AddEntry);
        entry.resize(260, 0);
        WCHAR verb[] = L"open";
        Check(job, L"add by address", address, host.FsExecuteFileW(NULL, entry.data(), verb), ExecOpenPath);
        Check(job, L"path to open", address, std::wstring(entry.data()) == std::wstring(L"\\") + name, 1);
        Check(job, L"address added", address, Setting(name, L"address") == address, 1);
        Check(job, L"code after adding", address, Setting(name, L"code") == codeBefore, 1);
        if (!again) {
            std::wstring addedFolder = std::wstring(L"\\") + AddedName + L"\\d";
            Check(job, L"listing of the added phone", addedFolder, ListNames(addedFolder, &listed), 2);
        }
    }
    return 0;
}

// ---- Two downloads of one file into one target at once ----

enum { Pairs = 24 };
static HANDLE pairReady[2], pairDone[2], pairChecked;
static int pairResults[2];
static std::wstring pairFolder, pairTarget;
static long pairsBothWhole = 0, pairsOneFailed = 0;

// Alternately a file that arrives at once and one that trickles in, so that
// the two downloads overlap whatever their start.
static std::wstring PairRemote(int k) { return k % 2 == 0 ? L"\\busy-b\\pair\\p.bin" : L"\\busy-b\\pair\\slow-p.bin"; }

static DWORD WINAPI SameTarget(void* argument) {
    Job* job = (Job*)argument;
    int side = job->index;
    job->threadId = GetCurrentThreadId();
    for (int k = 0; k < Pairs; k++) {
        std::wstring remote = PairRemote(k);
        std::string before;
        if (side == 0 && !ReadBytes(pairTarget, &before)) before = "(none)";
        SignalObjectAndWait(pairReady[side], pairReady[1 - side], INFINITE, FALSE);
        int result = HostGet(&host, remote, pairTarget, CopyOverwrite);
        job->operations++;
        job->transfers.push_back(Transfer{remote, pairTarget, result == ResultOk});
        pairResults[side] = result;
        // A rename that loses to the other one may fail; nothing else may.
        if (result != ResultOk && result != ResultWriteError) Fail(job, "download of %s into one target: result %ld (pair %ld)", remote, result, k);
        SignalObjectAndWait(pairDone[side], pairDone[1 - side], INFINITE, FALSE);
        if (side == 1) {
            WaitForSingleObject(pairChecked, INFINITE);
            continue;
        }
        int whole = pairResults[0] == ResultOk || pairResults[1] == ResultOk;
        std::string got, want;
        if (!ReadBytes(pairTarget, &got)) got = "(none)";
        TestPhoneReadFile(phones[1], PhonePath(remote), &want);
        // Whole: the new content; both failed: what was there before.
        if (Sha256Hex(got) != Sha256Hex(whole ? want : before)) {
            Fail(job, "target of two downloads of %s: %ld bytes, results %ld", remote, (long)got.size(),
                 pairResults[0] * 10 + pairResults[1]);
        }
        if (pairResults[0] == ResultOk && pairResults[1] == ResultOk) pairsBothWhole++;
        if (pairResults[0] != pairResults[1]) pairsOneFailed++;
        Check(job, L".part files after two downloads", remote, (long)FindPartFiles(pairFolder).size(), 0);
        SetEvent(pairChecked);
    }
    return 0;
}

// Each thread's reports: one run per transfer, in the order of its
// transfers, with that transfer's names, rising from 0 to 100 (an early 100
// may come before the last one). Consecutive transfers of a thread never
// share both names here, so a change of names starts the next run.
static long CheckProgress(const Job& job, const std::vector<HostProgress>& all) {
    long problems = 0;
    size_t runs = 0;
    const HostProgress* previous = NULL;
    auto completed = [&job](size_t run) { return run >= job.transfers.size() || job.transfers[run].completed; };
    for (const HostProgress& p : all) {
        if (p.threadId != job.threadId) continue;
        int starts = previous == NULL || p.source != previous->source || p.target != previous->target;
        if (starts) {
            if (previous != NULL && previous->percent != 100 && completed(runs - 1)) problems++;
            if (runs >= job.transfers.size() || p.source != job.transfers[runs].source ||
                p.target != job.transfers[runs].target || p.percent != 0) {
                problems++;
            }
            runs++;
        } else if (p.percent < previous->percent) {
            problems++;
        }
        previous = &p;
    }
    if (previous != NULL && previous->percent != 100 && completed(runs - 1)) problems++;
    if (runs != job.transfers.size()) problems++;
    return problems;
}

TEST(many_threads_against_several_phones) {
    InitializeCriticalSection(&printLock);
    WatchdogStart(150000);
    WatchdogBusy(0, "thirteen threads against five phones");
    Responder responder;
    REQUIRE(StartResponder(&responder));
    Rng rng = {7};
    for (int p = 0; p < Phones; p++) {
        phones[p] = TestPhoneStart(TestPhoneFilesScript(Addresses[p], Narrow(Names[p]), Codes[p]));
        REQUIRE(phones[p] != NULL);
        for (int f = 0; f < StableFiles; f++) {
            TestPhoneAddFile(phones[p], "/stable/s" + std::to_string(f) + ".txt", RngBytes(&rng, RngBelow(&rng, 600000)));
        }
        for (int f = 0; f < DataFiles; f++) {
            size_t size = f == 0 ? 0 : f == 1 ? 1 : RngBelow(&rng, 3 << 20);
            TestPhoneAddFile(phones[p], "/data/d" + std::to_string(f) + ".bin", RngBytes(&rng, size));
        }
        TestPhoneAddFolder(phones[p], "/up");
        TestPhoneAddFolder(phones[p], "/work");
    }
    TestPhoneAddFile(phones[1], "/pair/p.bin", RngBytes(&rng, 3 << 20));
    TestPhoneAddFile(phones[1], "/pair/slow-p.bin", RngBytes(&rng, 448 << 10));
    TestPhone* heardPhone = TestPhoneStart(TestPhoneFilesScript(HeardAddresses[0], Narrow(HeardNames[0]), HeardCode));
    REQUIRE(heardPhone != NULL);
    for (int f = 0; f < HeardFiles; f++) TestPhoneAddFile(heardPhone, "/stable/h" + std::to_string(f), std::string(f, 'h'));
    TestPhone* addedPhone = TestPhoneStart(TestPhoneFilesScript(AddedAddress, Narrow(AddedName), AddedCode));
    REQUIRE(addedPhone != NULL);
    for (int f = 0; f < 2; f++) TestPhoneAddFile(addedPhone, "/d/a" + std::to_string(f), "added");
    std::vector<ScriptedReply> replies;
    for (int h = 0; h < HeardPhones; h++) {
        replies.push_back(ScriptedReply{HeardAddresses[h], "VTR1!" + Narrow(HeardNames[h]), 0});
    }
    REQUIRE(ArmResponder(&responder, replies, 1, 1));

    std::wstring folder = VTestScratchDir();
    REQUIRE(HostLoadOwn(&host, (folder + L"\\dll").c_str(), 30));
    StartUnicodeSettings(host.iniPath);
    for (int p = 0; p < Phones; p++) {
        HostWriteIni(&host, Names[p], L"address", Widen(Addresses[p]).c_str());
        HostWriteIni(&host, Names[p], L"code", Widen(Codes[p]).c_str());
    }
    HostWriteIni(&host, AddedName, L"code", Widen(AddedCode).c_str());
    pairFolder = MakeFolder(folder, L"pair");
    pairTarget = pairFolder + L"\\same.bin";
    for (int side = 0; side < 2; side++) {
        pairReady[side] = CreateEventW(NULL, FALSE, FALSE, NULL);
        pairDone[side] = CreateEventW(NULL, FALSE, FALSE, NULL);
    }
    pairChecked = CreateEventW(NULL, FALSE, FALSE, NULL);
    raiseGuards = CreateEventW(NULL, FALSE, FALSE, NULL);
    guardsUp = CreateEventW(NULL, FALSE, FALSE, NULL);
    lowerGuards = CreateEventW(NULL, FALSE, FALSE, NULL);
    guardsDown = CreateEventW(NULL, FALSE, FALSE, NULL);

    enum { JobCount = 12 };
    static Job jobs[JobCount];
    LPTHREAD_START_ROUTINE kinds[JobCount] = {Download, Download, Download, Upload,   Upload,     Upload,
                                              List,     List,     Commands, Settings, SameTarget, SameTarget};
    HANDLE threads[JobCount + 1];
    DWORD start = GetTickCount();
    threads[JobCount] = CreateThread(NULL, 0, Notices, NULL, 0, NULL);
    for (int i = 0; i < JobCount; i++) {
        jobs[i].index = kinds[i] == SameTarget ? i - (JobCount - 2) : i % 3;
        jobs[i].folder = MakeFolder(folder, (L"job" + std::to_wstring(i)).c_str());
        threads[i] = CreateThread(NULL, 0, kinds[i], &jobs[i], 0, NULL);
        REQUIRE(threads[i] != NULL);
    }
    WaitForMultipleObjects(JobCount + 1, threads, TRUE, INFINITE);
    WatchdogIdle(0);
    DWORD took = Elapsed(start);
    for (HANDLE t : threads) CloseHandle(t);

    std::vector<HostProgress> progress = HostProgressOf(&host);
    long operations = 0, failures = 0, bytes = 0, transfers = 0;
    for (int i = 0; i < JobCount; i++) {
        operations += jobs[i].operations;
        failures += jobs[i].failures;
        bytes += jobs[i].bytes;
        transfers += (long)jobs[i].transfers.size();
        long problems = CheckProgress(jobs[i], progress);
        if (problems != 0) printf("  thread %d: %ld progress reports out of place\n", i, problems);
        CHECK_EQ(problems, 0);
    }
    long mostActive = 0, connections = 0;
    TestPhone* all[Phones + 2] = {phones[0], phones[1], phones[2], heardPhone, addedPhone};
    for (TestPhone* phone : all) {
        TestPhoneFigures figures = TestPhoneCount(phone);
        if (figures.mostActive > mostActive) mostActive = figures.mostActive;
        connections += figures.connections;
    }
    long queries = 0;
    for (const SeenQuery& q : ReportResponder(&responder)) queries += q.destination == "255.255.255.255";
    StopResponder(&responder);
    printf("  %ld operations (%ld transfers, %ld MiB) on %d threads against %d phones in %lu ms; %ld connections, at"
           " most %ld at once on one phone; %u progress reports; %ld searches; %d pairs of downloads into one target"
           " (%ld both whole, %ld with one clean failure)\n", operations, transfers, bytes >> 20, JobCount + 1,
           Phones + 2, (unsigned long)took, connections, mostActive, (unsigned)progress.size(), queries, (int)Pairs,
           pairsBothWhole, pairsOneFailed);
    CHECK_EQ(failures, 0);
    CHECK(HostLogsOf(&host).empty());
    // Every dialog is one of the settings thread's prompts.
    long dialogs = 0;
    for (const HostRequest& r : HostRequestsOf(&host)) dialogs += r.type == RequestTypeText ? 1 : 1000;
    CHECK_EQ(dialogs, textDialogs);
    // One search per root listing; nothing else searched.
    CHECK_EQ(queries, SettingsRounds);
    CHECK(FindPartFiles(folder).empty());

    // Every phone still has its section, address and code.
    std::vector<std::wstring> sections = SectionNames();
    for (int p = 0; p < Phones; p++) {
        CHECK(Setting(Names[p], L"address") == Widen(Addresses[p]));
        CHECK(Setting(Names[p], L"code") == Widen(Codes[p]));
    }
    for (int h = 0; h < HeardPhones; h++) CHECK(Setting(HeardNames[h], L"address") == Widen(HeardAddresses[h]));
    CHECK(Setting(HeardNames[0], L"code").compare(0, 6, L"dpapi:") == 0);
    CHECK(Setting(AddedName, L"address") == Widen(AddedAddress));
    CHECK(Setting(AddedName, L"code") == Widen(AddedCode));
    CHECK_EQ((long)sections.size(), Phones + HeardPhones + 1);
    for (TestPhone* phone : all) TestPhoneFinish(phone);
    // Only now, with every thread of the test gone (see resources_test).
    CHECK_EQ(ValidateHeaps(), 0);
    HostUnload(&host);
}
