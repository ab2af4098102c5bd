// Local trouble: downloads onto a full disk (a 1 MiB disk that the test
// script mounts for the whole run; the programs that fill it hold the lock
// smalldisk), uploads of files that another thread is writing or cutting,
// and files that are locked.
#include <stdio.h>

#include "robust_support.h"
#include "test_phone.h"
#include "vtest.h"

static const char PhoneAddressText[] = "127.0.66.31";
static const char Code[] = "D1SKFULL";

static TestPhone* StartPhone(void) {
    return TestPhoneStart(TestPhoneFilesScript(PhoneAddressText, "disk", Code));
}

static int LoadHost(TestHost* host, int pluginNr) {
    std::wstring folder = VTestScratchDir();
    return HostLoadOwnWithPhone(host, (folder + L"\\dll").c_str(), pluginNr, L"disk", PhoneAddressText,
                                Widen(Code).c_str());
}

struct ParallelGet {
    TestHost* host;
    std::wstring local;
    int result;
};

static DWORD WINAPI RunGet(void* argument) {
    ParallelGet* g = (ParallelGet*)argument;
    g->result = HostGet(g->host, L"\\disk\\d\\half.bin", g->local, CopyOverwrite);
    return 0;
}

TEST(downloads_onto_a_full_disk) {
    WCHAR small[MAX_PATH];
    DWORD n = GetEnvironmentVariableW(L"VANTREL_SMALL_DISK", small, MAX_PATH);
    if (n == 0 || n >= MAX_PATH) printf("  VANTREL_SMALL_DISK is not set: run the tests through scripts/test.sh\n");
    REQUIRE(n > 0 && n < MAX_PATH);
    WatchdogStart(150000);
    WatchdogBusy(0, "downloads onto a full disk");
    std::wstring folder = MakeFolder(small, L"robust");
    TestPhone* phone = StartPhone();
    REQUIRE(phone != NULL);
    Rng rng = {5};
    std::string big = RngBytes(&rng, 3 << 20), half = RngBytes(&rng, 600 << 10);
    TestPhoneAddFile(phone, "/d/big.bin", big);
    TestPhoneAddFile(phone, "/d/half.bin", half);
    TestHost host;
    REQUIRE(LoadHost(&host, 60));

    // Larger than the whole disk: the write fails whatever else is there.
    std::wstring target = folder + L"\\big.bin";
    CHECK_EQ(HostGet(&host, L"\\disk\\d\\big.bin", target, 0), ResultWriteError);
    CHECK(!PathExists(target));
    CHECK(FindPartFiles(folder).empty());

    // Over an existing file: the old content stays.
    std::wstring keep = folder + L"\\keep.bin";
    ULARGE_INTEGER freeBytes = {}, total = {};
    GetDiskFreeSpaceExW(folder.c_str(), &freeBytes, &total, NULL);
    int written = WriteBytes(keep, "old content");
    if (!written) printf("  cannot write %ls: %lu; %llu of %llu bytes free\n", keep.c_str(), GetLastError(),
                         (unsigned long long)freeBytes.QuadPart, (unsigned long long)total.QuadPart);
    REQUIRE(written);
    CHECK_EQ(HostGet(&host, L"\\disk\\d\\big.bin", keep, CopyOverwrite), ResultWriteError);
    std::string now;
    CHECK(ReadBytes(keep, &now) && now == "old content");
    CHECK(FindPartFiles(folder).empty());
    DeleteFileW(keep.c_str());

    // Three at once, more than the disk holds together: each one either
    // arrives whole or fails with the write error and leaves nothing.
    for (int round = 0; round < 5; round++) {
        ParallelGet gets[3];
        HANDLE threads[3];
        for (int i = 0; i < 3; i++) {
            gets[i].host = &host;
            gets[i].local = folder + L"\\half" + std::to_wstring(i) + L".bin";
            gets[i].result = -1;
            threads[i] = CreateThread(NULL, 0, RunGet, &gets[i], 0, NULL);
            REQUIRE(threads[i] != NULL);
        }
        WaitForMultipleObjects(3, threads, TRUE, INFINITE);
        int failed = 0;
        for (int i = 0; i < 3; i++) {
            CloseHandle(threads[i]);
            std::string got;
            int present = ReadBytes(gets[i].local, &got);
            if (gets[i].result == ResultOk) {
                CHECK(present && got == half);
            } else {
                failed++;
                CHECK_EQ(gets[i].result, ResultWriteError);
                CHECK(!present);
            }
            DeleteFileW(gets[i].local.c_str());
        }
        CHECK(failed >= 1);
        CHECK(FindPartFiles(folder).empty());
    }
    RemoveDirectoryW(folder.c_str());
    WatchdogIdle(0);
    TestPhoneFinish(phone);
    HostUnload(&host);
}

// ---- Files that change or are locked while they are uploaded ----

struct Writer {
    std::wstring path;
    int cut;  // also cuts the file back now and then
    volatile LONG stop;
    long writes;
};

static DWORD WINAPI WriteOn(void* argument) {
    Writer* w = (Writer*)argument;
    HANDLE file = CreateFileW(w->path.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    char block[4096];
    unsigned counter = 0;
    while (InterlockedCompareExchange(&w->stop, 0, 0) == 0) {
        // Each block holds its own offset, so any byte shows where it came from.
        LARGE_INTEGER end;
        GetFileSizeEx(file, &end);
        if (w->cut && (counter % 50) == 49 && end.QuadPart > 100000) {
            LARGE_INTEGER back;
            back.QuadPart = end.QuadPart / 3;
            SetFilePointerEx(file, back, NULL, FILE_BEGIN);
            SetEndOfFile(file);
        } else {
            LARGE_INTEGER zero = {};
            SetFilePointerEx(file, zero, NULL, FILE_END);
            for (size_t i = 0; i < sizeof block; i++) block[i] = (char)((end.QuadPart + (LONGLONG)i) * 7 + 1);
            DWORD written;
            WriteFile(file, block, sizeof block, &written, NULL);
        }
        counter++;
        w->writes++;
        // Some 4 MB a second: growth during each upload, not gigabytes.
        Sleep(1);
    }
    CloseHandle(file);
    return 0;
}

static int Consistent(const std::string& stored) {
    for (size_t i = 0; i < stored.size(); i++) {
        if (stored[i] != (char)(i * 7 + 1)) return 0;
    }
    return 1;
}

TEST(uploads_of_files_being_written_or_cut) {
    WatchdogStart(150000);
    TestPhone* phone = StartPhone();
    REQUIRE(phone != NULL);
    TestPhoneAddFolder(phone, "/up");
    TestHost host;
    REQUIRE(LoadHost(&host, 61));
    std::wstring folder = VTestScratchDir();
    for (int cut = 0; cut < 2; cut++) {
        Writer w;
        w.path = folder + L"\\growing" + std::to_wstring(cut) + L".bin";
        w.cut = cut;
        w.stop = 0;
        w.writes = 0;
        std::string start;
        for (size_t i = 0; i < 200000; i++) start += (char)(i * 7 + 1);
        REQUIRE(WriteBytes(w.path, start));
        HANDLE thread = CreateThread(NULL, 0, WriteOn, &w, 0, NULL);
        REQUIRE(thread != NULL);
        WatchdogBusy(1, cut ? "uploads of a file being written and cut" : "uploads of a growing file");
        int ok = 0, readErrors = 0;
        size_t smallest = (size_t)-1, largest = 0;
        for (int i = 0; i < 25; i++) {
            int result = HostPut(&host, w.path, L"\\disk\\up\\g.bin", CopyOverwrite);
            std::string stored;
            TestPhoneReadFile(phone, "/up/g.bin", &stored);
            if (result == ResultOk) {
                ok++;
                // Exactly the announced size, each byte from its own offset.
                CHECK(Consistent(stored));
                if (stored.size() < smallest) smallest = stored.size();
                if (stored.size() > largest) largest = stored.size();
            } else {
                // Only a file cut shorter than announced may fail, and then
                // as a read error.
                CHECK(cut);
                CHECK_EQ(result, ResultReadError);
                readErrors++;
            }
        }
        InterlockedExchange(&w.stop, 1);
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
        printf("  %s: %d uploads complete (%u to %u bytes), %d read errors, %ld writes meanwhile\n",
               cut ? "written and cut" : "growing", ok, (unsigned)(ok ? smallest : 0), (unsigned)largest, readErrors,
               w.writes);
        if (!cut) CHECK_EQ(ok, 25);
        CHECK(ok + readErrors == 25);
    }

    WatchdogBusy(1, "uploads of locked files");
    // Locked against reading: the file cannot be opened.
    std::wstring locked = folder + L"\\locked.bin";
    REQUIRE(WriteBytes(locked, "locked content"));
    HANDLE lock = CreateFileW(locked.c_str(), GENERIC_READ | GENERIC_WRITE, 0, NULL, OPEN_EXISTING, 0, NULL);
    REQUIRE(lock != INVALID_HANDLE_VALUE);
    CHECK_EQ(HostPut(&host, locked, L"\\disk\\up\\l.bin", 0), ResultNotFound);
    CHECK(!TestPhoneHas(phone, "/up/l.bin"));
    CloseHandle(lock);
    // Open elsewhere without delete sharing: a move uploads, keeps the file,
    // and still counts as done.
    lock = CreateFileW(locked.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0, NULL);
    REQUIRE(lock != INVALID_HANDLE_VALUE);
    CHECK_EQ(HostPut(&host, locked, L"\\disk\\up\\m.bin", CopyMove), ResultOk);
    std::string stored;
    CHECK(TestPhoneReadFile(phone, "/up/m.bin", &stored) && stored == "locked content");
    CloseHandle(lock);
    CHECK(PathExists(locked));
    WatchdogIdle(1);
    TestPhoneFinish(phone);
    HostUnload(&host);
}
