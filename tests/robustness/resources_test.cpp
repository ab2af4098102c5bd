// Thousands of operations of every kind, failed and cancelled ones included,
// on several threads with a plug-in copy each: afterwards the process holds
// no more handles than before (sockets count as handles), its memory has not
// grown by the transfer buffers of failed calls, and no ".part" file is left
// in any scratch folder. Every result is checked on the way.
#include "handle_census.h"
#include "robust_support.h"
#include "test_phone.h"

#include <psapi.h>
#include <stdio.h>
#include <stdlib.h>

#include "vtest.h"

enum { Threads = 3, WarmUpRounds = 2 };
static const char PhoneAddressText[] = "127.0.66.1";
static const char Code[] = "RES0URCE";

struct Worker {
    TestHost host;
    int index;
    std::wstring folder;
    TestPhone* phone;
    long operations;
    long failures;
    long firstRound;
    long rounds;
    std::string upload;  // the content uploaded each round
};

static void Expect(Worker* w, const char* what, long round, long got, long expected) {
    w->operations++;
    if (got == expected) return;
    w->failures++;
    if (w->failures <= 20) printf("  thread %d round %ld: %s gave %ld, expected %ld\n", w->index, round, what, got, expected);
}

// A listing: the number of entries, or -(last error).
static long List(Worker* w, const wchar_t* path) { return HostList(&w->host, path); }

static int Get(Worker* w, const std::wstring& remote, const std::wstring& local, int flags) {
    return HostGet(&w->host, remote, local, flags);
}

static int Put(Worker* w, const std::wstring& local, const std::wstring& remote, int flags) {
    return HostPut(&w->host, local, remote, flags);
}

static int Command(Worker* w, int which, const std::wstring& path) {
    std::vector<WCHAR> p(path.begin(), path.end());
    p.push_back(0);
    if (which == 0) return w->host.FsMkDirW(p.data());
    if (which == 1) return w->host.FsRemoveDirW(p.data());
    return w->host.FsDeleteFileW(p.data());
}

static int RenMov(Worker* w, const std::wstring& from, const std::wstring& to, int move) {
    std::vector<WCHAR> a(from.begin(), from.end()), b(to.begin(), to.end());
    a.push_back(0);
    b.push_back(0);
    RemoteInfo info = {};
    return w->host.FsRenMovFileW(a.data(), b.data(), move, 1, &info);
}

static void RunRound(Worker* w, long round) {
    std::wstring me = std::to_wstring(w->index) + L"_" + std::to_wstring(round);
    std::wstring target = w->folder + L"\\down.bin";
    HostReset(&w->host);

    // 28 files and the folders lost-dir and reset-dir.
    Expect(w, "listing", round, List(w, L"\\res\\stable"), 30);
    Expect(w, "refused listing", round, List(w, L"\\res\\err-dir"), -ERROR_PATH_NOT_FOUND);
    Expect(w, "listing cut short", round, List(w, L"\\res\\stable\\lost-dir"), -ERROR_PATH_NOT_FOUND);
    Expect(w, "listing reset", round, List(w, L"\\res\\stable\\reset-dir"), -ERROR_PATH_NOT_FOUND);
    Expect(w, "missing folder", round, List(w, L"\\res\\missing"), -ERROR_PATH_NOT_FOUND);
    Expect(w, "empty folder", round, List(w, L"\\res\\empty"), -ERROR_NO_MORE_FILES);
    Expect(w, "listing with a wrong code", round, List(w, L"\\wrong\\x"), -ERROR_PATH_NOT_FOUND);

    Expect(w, "download", round, Get(w, L"\\res\\stable\\f3.bin", target, CopyOverwrite), ResultOk);
    if (round % 16 == 0) {
        std::string got, want;
        ReadBytes(target, &got);
        TestPhoneReadFile(w->phone, "/stable/f3.bin", &want);
        Expect(w, "downloaded content", round, Sha256Hex(got) == Sha256Hex(want), 1);
    }
    DeleteFileW(target.c_str());
    Expect(w, "download cut short", round, Get(w, L"\\res\\stable\\lost-f.bin", target, 0), ResultReadError);
    Expect(w, "download reset", round, Get(w, L"\\res\\stable\\reset-f.bin", target, 0), ResultReadError);
    Expect(w, "download of a missing file", round, Get(w, L"\\res\\stable\\none.bin", target, 0), ResultNotFound);
    Expect(w, "download refused", round, Get(w, L"\\res\\stable\\err-f.bin", target, 0), ResultReadError);
    Expect(w, "download with a wrong code", round, Get(w, L"\\wrong\\a\\b.bin", target, 0), ResultReadError);
    Expect(w, "target after failures", round, PathExists(target), 0);
    HostCancelAt(&w->host, 1);
    Expect(w, "download cancelled at once", round, Get(w, L"\\res\\stable\\f3.bin", target, 0), ResultAborted);
    if (round % 3 == 0) {
        HostCancelAt(&w->host, 2);
        Expect(w, "download cancelled midway", round, Get(w, L"\\res\\stable\\slow-big.bin", target, 0),
               ResultAborted);
    }
    HostCancelAt(&w->host, 0);

    std::wstring source = w->folder + L"\\up.bin";
    std::wstring up = L"\\res\\up\\t" + me + L".bin";
    Expect(w, "upload", round, Put(w, source, up, CopyOverwrite), ResultOk);
    if (round % 16 == 0) {
        std::string got;
        TestPhoneReadFile(w->phone, "/up/t" + Narrow(me.c_str()) + ".bin", &got);
        Expect(w, "uploaded content", round, got == w->upload, 1);
    }
    Expect(w, "upload cut short", round, Put(w, source, L"\\res\\up\\lost-" + me, 0), ResultWriteError);
    Expect(w, "upload reset", round, Put(w, source, L"\\res\\up\\reset-" + me, 0), ResultWriteError);
    Expect(w, "upload refused", round, Put(w, source, L"\\res\\up\\err-" + me, 0), ResultWriteError);
    Expect(w, "upload of a missing file", round, Put(w, w->folder + L"\\none", L"\\res\\up\\x", 0), ResultNotFound);
    Expect(w, "upload with a wrong code", round, Put(w, source, L"\\wrong\\a\\b.bin", 0), ResultWriteError);
    if (round % 3 == 1) {
        HostCancelAt(&w->host, 2);
        // Far more than loopback socket buffers hold (some 10 MiB at Linux's
        // largest settings): the phone reads slowly, so the end is seconds
        // away when the first report from the middle of the content comes,
        // and that second progress call is the one that cancels. The cancel
        // ends the upload there, so the size costs no time.
        Expect(w, "upload cancelled midway", round,
               Put(w, w->folder + L"\\slow.bin", L"\\res\\up\\slow-" + me, CopyOverwrite), ResultAborted);
        HostCancelAt(&w->host, 0);
    }

    std::wstring folder = L"\\res\\up\\d" + me;
    Expect(w, "make folder", round, Command(w, 0, folder), 1);
    Expect(w, "make it again", round, Command(w, 0, folder), 0);
    Expect(w, "remove folder", round, Command(w, 1, folder), 1);
    Expect(w, "rename", round, RenMov(w, up, up + L".ren", 1), ResultOk);
    Expect(w, "copy", round, RenMov(w, up + L".ren", up, 0), ResultOk);
    Expect(w, "move of a missing file", round, RenMov(w, up + L".none", up, 1), ResultNotFound);
    Expect(w, "delete", round, Command(w, 2, up), 1);
    Expect(w, "delete the renamed", round, Command(w, 2, up + L".ren"), 1);
    Expect(w, "delete a missing file", round, Command(w, 2, up), 0);
    Expect(w, "delete reset", round, Command(w, 2, L"\\res\\up\\reset-x"), 0);
    Expect(w, "move reset", round, RenMov(w, L"\\res\\up\\reset-x", up, 1), ResultWriteError);
    Expect(w, "delete with a wrong code", round, Command(w, 2, L"\\wrong\\a\\b"), 0);
}

static DWORD WINAPI RunRounds(void* argument) {
    Worker* w = (Worker*)argument;
    for (long r = w->firstRound; r < w->firstRound + w->rounds; r++) {
        WatchdogBusy(w->index, "thread " + std::to_string(w->index) + ", round " + std::to_string(r));
        RunRound(w, r);
    }
    WatchdogIdle(w->index);
    return 0;
}

static void RunAll(Worker* workers, long firstRound, long rounds) {
    HANDLE threads[Threads];
    for (int i = 0; i < Threads; i++) {
        workers[i].firstRound = firstRound;
        workers[i].rounds = rounds;
        threads[i] = CreateThread(NULL, 0, RunRounds, &workers[i], 0, NULL);
    }
    for (int i = 0; i < Threads; i++) {
        if (threads[i] == NULL) {
            RunRounds(&workers[i]);
            continue;
        }
        WaitForSingleObject(threads[i], INFINITE);
        CloseHandle(threads[i]);
    }
}

static SIZE_T PrivateBytes(void) {
    PROCESS_MEMORY_COUNTERS_EX counters = {};
    counters.cb = sizeof counters;
    if (!K32GetProcessMemoryInfo(GetCurrentProcess(), (PROCESS_MEMORY_COUNTERS*)&counters, sizeof counters)) return 0;
    // Wine leaves PrivateUsage at 0; PagefileUsage holds the committed memory.
    return counters.PrivateUsage != 0 ? counters.PrivateUsage : counters.PagefileUsage;
}

// The count that the checks below rely on must see what a leak would leave:
// a socket and a file each raise it, and closing them brings it back.
TEST(the_handle_count_sees_sockets_and_files) {
    WSADATA data;
    REQUIRE(WSAStartup(0x0202, &data) == 0);
    // Whatever the first socket and file set up for good is there before
    // the count starts.
    std::wstring path = std::wstring(VTestScratchDir()) + L"\\counted.bin";
    closesocket(socket(AF_INET, SOCK_STREAM, IPPROTO_TCP));
    CloseHandle(CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL));
    DWORD reported = 0;
    GetProcessHandleCount(GetCurrentProcess(), &reported);
    long before = CountProcessHandles();
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    long withSocket = CountProcessHandles();
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    long withBoth = CountProcessHandles();
    if (s != INVALID_SOCKET) closesocket(s);
    if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
    long after = CountProcessHandles();
    printf("  handles: %ld, with a socket %ld, and a file %ld, both closed %ld (GetProcessHandleCount says %lu)\n",
           before, withSocket, withBoth, after, (unsigned long)reported);
    REQUIRE(s != INVALID_SOCKET);
    REQUIRE(file != INVALID_HANDLE_VALUE);
    CHECK(before > 0);
    CHECK(withSocket > before);
    CHECK(withBoth > withSocket);
    CHECK_EQ(after, before);
    DeleteFileW(path.c_str());
}

TEST(thousands_of_operations_leave_no_handles_memory_or_part_files) {
    long rounds = EnvNumber("VANTREL_RESOURCE_ROUNDS", 60);
    // A round takes about a second; one that takes minutes hangs.
    WatchdogStart(150000);
    TestPhone* phone = TestPhoneStart(TestPhoneFilesScript(PhoneAddressText, "res", Code));
    REQUIRE(phone != NULL);
    Rng rng = {42};
    for (int i = 0; i < 24; i++) {
        TestPhoneAddFile(phone, "/stable/f" + std::to_string(i) + ".bin", RngBytes(&rng, 1000 + 5000 * i));
    }
    for (int i = 0; i < 10; i++) TestPhoneAddFile(phone, "/stable/lost-dir/g" + std::to_string(i), "x");
    for (int i = 0; i < 10; i++) TestPhoneAddFile(phone, "/stable/reset-dir/g" + std::to_string(i), "x");
    TestPhoneAddFolder(phone, "/empty");
    TestPhoneAddFolder(phone, "/up");
    // The folders lost-dir and reset-dir are entries of /stable too.
    std::string big = RngBytes(&rng, 300000);
    TestPhoneAddFile(phone, "/stable/lost-f.bin", big);
    TestPhoneAddFile(phone, "/stable/reset-f.bin", big);
    TestPhoneAddFile(phone, "/stable/err-f.bin", big);
    TestPhoneAddFile(phone, "/stable/slow-big.bin", RngBytes(&rng, 1 << 21));

    static Worker workers[Threads];
    std::string upload = RngBytes(&rng, 400000);
    std::string slow = RngBytes(&rng, 64 << 20);
    for (int i = 0; i < Threads; i++) {
        Worker* w = &workers[i];
        w->index = i;
        w->phone = phone;
        w->folder = VTestScratchDir();
        w->upload = upload;
        REQUIRE(HostLoadOwnWithPhone(&w->host, (w->folder + L"\\dll").c_str(), 10 + i, L"res", PhoneAddressText,
                                     Widen(Code).c_str()));
        HostWriteIni(&w->host, L"wrong", L"address", Widen(PhoneAddressText).c_str());
        HostWriteIni(&w->host, L"wrong", L"code", L"NOTTHECODE");
        REQUIRE(WriteBytes(w->folder + L"\\up.bin", upload));
        REQUIRE(WriteBytes(w->folder + L"\\slow.bin", slow));
    }
    std::string().swap(slow);
    // The first rounds start what stays for the process (Winsock, the
    // cryptographic provider, Wine's own threads).
    RunAll(workers, 0, WarmUpRounds);
    REQUIRE(TestPhoneQuiesce(phone, 20000));
    long handlesBefore = CountProcessHandles();
    std::vector<HandleRecord> censusBefore = TakeHandleCensus();
    SIZE_T memoryBefore = PrivateBytes();
    long operationsBefore = 0;
    for (int i = 0; i < Threads; i++) operationsBefore += workers[i].operations;
    DWORD start = GetTickCount();

    RunAll(workers, WarmUpRounds, rounds);
    REQUIRE(TestPhoneQuiesce(phone, 20000));
    long handlesAfter = SettledHandleCount(handlesBefore);
    std::vector<HandleRecord> censusAfter = TakeHandleCensus();
    SIZE_T memoryAfter = PrivateBytes();
    long operations = 0, failures = 0;
    for (int i = 0; i < Threads; i++) {
        operations += workers[i].operations;
        failures += workers[i].failures;
    }
    TestPhoneFigures figures = TestPhoneCount(phone);
    printf("  %ld operations (%ld measured) on %d threads in %lu ms; the phone served %ld connections, at most %ld at"
           " once\n", operations, operations - operationsBefore, Threads, (unsigned long)Elapsed(start),
           figures.connections, figures.mostActive);
    printf("  handles %ld before, %ld after; private memory %lu KiB before, %lu KiB after\n", handlesBefore,
           handlesAfter, (unsigned long)(memoryBefore / 1024), (unsigned long)(memoryAfter / 1024));
    CHECK_EQ(failures, 0);
    CHECK(handlesBefore > 0);
    CHECK(handlesAfter <= handlesBefore);
    if (handlesAfter > handlesBefore) printf("%s", DescribeNewHandles(censusBefore, censusAfter).c_str());
    // A transfer buffer of 256 KiB kept by every failed transfer would add
    // hundreds of MiB; the heap's own slack stays far below this.
    CHECK(memoryBefore > 0);
    CHECK(memoryAfter < memoryBefore + 48u * 1024 * 1024);
    for (int i = 0; i < Threads; i++) {
        std::vector<std::wstring> parts = FindPartFiles(workers[i].folder);
        for (const std::wstring& p : parts) printf("  left behind: %ls\n", p.c_str());
        CHECK(parts.empty());
    }
    TestPhoneFinish(phone);
    // Only now, with every thread of the test gone: Wine's heap check
    // reports blocks that other threads allocate meanwhile as overwritten.
    CHECK_EQ(ValidateHeaps(), 0);
    for (int i = 0; i < Threads; i++) HostUnload(&workers[i].host);
}
