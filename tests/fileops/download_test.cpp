// FsGetFileW through the DLL, against the scripted test phone and real files.
#include <stdlib.h>

#include "connection/protocol.h"
#include "fileops/transfer_buffer.h"
#include "fileops_support.h"
#include "transfer_tables.h"
#include "vtest.h"

static const char* const PhoneAddress = "127.0.5.1";
static const wchar_t* const RemotePath = L"\\Pixel\\DCIM\\Camera\\a.bin";
static const char* const RemotePhonePath = "/DCIM/Camera/a.bin";
static const uint64_t PhoneTimeMs = 1700000000123ULL;
static const char* const OldContent = "old content";

// The phone side of a get request: status, size and time, then the content,
// optionally in bursts with a pause after each once the download's temporary
// file has caught up.
struct GetPhone {
    int status = 0;
    std::string message = "refused";
    std::string content;
    long long announcedSize = -1;  // -1: the content's size
    uint64_t time = 0;
    std::vector<size_t> pauseAt;
    std::wstring partPath;
    DWORD pauseMs = 300;
    void (*atPause)(GetPhone* phone, size_t index) = NULL;
    std::wstring createPath;  // used by CreateTargetAtPause
    std::string createBytes;
    int caughtUp = 1;  // the temporary file held each burst before its pause
};

static void ServeGet(SOCKET s, void* context) {
    GetPhone* p = (GetPhone*)context;
    unsigned char code = 0;
    std::string path;
    if (!TestPhoneRecvRequest(s, &code, &path)) return;
    if (!TestPhoneSendStatus(s, p->status, p->message) || p->status != 0) return;
    uint64_t size = p->announcedSize >= 0 ? (uint64_t)p->announcedSize : p->content.size();
    if (!TestPhoneSendU64(s, size) || !TestPhoneSendU64(s, p->time)) return;
    size_t sent = 0;
    for (size_t burst = 0; burst <= p->pauseAt.size(); burst++) {
        size_t end = burst < p->pauseAt.size() ? p->pauseAt[burst] : p->content.size();
        while (sent < end) {
            int piece = end - sent > 65536 ? 65536 : (int)(end - sent);
            if (!TestPhoneSendAll(s, p->content.data() + sent, piece)) return;
            sent += piece;
        }
        if (burst < p->pauseAt.size()) {
            if (!WaitForFileSize(p->partPath, (long long)end, 20000)) p->caughtUp = 0;
            if (p->atPause) p->atPause(p, burst);
            Sleep(p->pauseMs);
        }
    }
}

// Someone else creates the target while the content is arriving.
static void CreateTargetAtPause(GetPhone* p, size_t index) { WriteBytes(p->createPath, p->createBytes); }

// A phone that answers a delete request with the given status.
struct DeletePhone {
    int status = 0;
};

static void ServeDelete(SOCKET s, void* context) {
    DeletePhone* p = (DeletePhone*)context;
    unsigned char code = 0;
    std::string path;
    if (!TestPhoneRecvRequest(s, &code, &path)) return;
    TestPhoneSendStatus(s, p->status, "cannot delete");
}

static std::string GetRequest(const char* phonePath) { return std::string("\x02", 1) + WireString(phonePath); }

// One download of RemotePath to target against the test phone.
static PhoneRun RunGet(TestHost* host, const TestPhoneScript& script, const std::wstring& target, int flags) {
    return RunWithPhone(script,
                        [&] { return host->FsGetFileW((WCHAR*)RemotePath, (WCHAR*)target.c_str(), flags, NULL); });
}

static PhoneRun RunGet(TestHost* host, GetPhone* phone, const std::wstring& target, int flags) {
    return RunGet(host, PhoneScript(PhoneAddress, ServeGet, phone), target, flags);
}

// A download case: a host that knows the phone and a target in a fresh
// scratch folder.
struct DownloadCase {
    TestHost host;
    std::wstring folder;
    std::wstring target;
};

// Loads the host with the callbacks in which and names targetName in a fresh
// scratch folder, with OldContent there when existing. 1 on success.
static int StartDownloadCase(DownloadCase* d, const wchar_t* targetName, int existing = 0, int which = HostWithAll) {
    if (!LoadHostWithPhone(&d->host, PhoneAddress, which)) return 0;
    d->folder = VTestScratchDir();
    d->target = JoinPath(d->folder, targetName);
    return !existing || WriteBytes(d->target, OldContent);
}

TEST(DownloadDeliversContentTimeAndNames) {
    DownloadCase d;
    REQUIRE(StartDownloadCase(&d, L"big.bin"));
    GetPhone phone;
    // Several MiB and not a multiple of the transfer buffer.
    phone.content = PatternBytes(5 * 1024 * 1024 + 12345, 1);
    phone.time = PhoneTimeMs;
    PhoneRun run = RunGet(&d.host, &phone, d.target, 0);

    CHECK_EQ(run.result, ResultOk);
    REQUIRE(run.records.size() == 1);
    CHECK(RequestBytes(run.records[0]) == GetRequest(RemotePhonePath));
    std::string got;
    CHECK(ReadBytes(d.target, &got));
    CHECK_EQ(got.size(), phone.content.size());
    CHECK_STR(Sha256Hex(got).c_str(), Sha256Hex(phone.content).c_str());
    CHECK_EQ(WriteTimeOf(d.target), FileTimeOfWireTime(PhoneTimeMs));
    CHECK(PartFiles(d.host.folder).empty());
    CHECK(PartFiles(d.folder).empty());
    std::vector<HostCall> progress = HostCallsOf(HostCallProgress);
    REQUIRE(progress.size() >= 2);
    CHECK_EQ(progress.front().value, 0);
    CHECK_EQ(progress.back().value, 100);
    for (const HostCall& call : progress) {
        CHECK_EQ(call.pluginNr, 7);
        CHECK_WSTR(call.first.c_str(), RemotePath);
        CHECK_WSTR(call.second.c_str(), d.target.c_str());
    }
    CHECK(HostLogLines().empty());
    HostUnload(&d.host);
}

TEST(DownloadSmallFilesAndTimes) {
    struct Case {
        const char* name;
        size_t size;
        uint64_t time;
        size_t leftoverPart;  // size of a stale ".part" of this process and thread, 0: none
        int which;            // callbacks the host gives
    } cases[] = {
        {"empty file with time", 0, PhoneTimeMs, 0, HostWithAll},
        {"empty file without time", 0, 0, 0, HostWithAll},
        {"time 0 keeps the write time", 3, 0, 0, HostWithAll},
        {"time 1 ms after 1970", 10, 1, 0, HostWithAll},
        {"stale part file is truncated", 1000, PhoneTimeMs, 70000, HostWithAll},
        {"host without a progress callback", 300000, PhoneTimeMs, 0, HostWithLog | HostWithRequest},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        DownloadCase d;
        REQUIRE(StartDownloadCase(&d, L"small.bin", 0, c.which));
        if (c.leftoverPart > 0) CHECK(WriteBytes(PartNameFor(d.target), PatternBytes(c.leftoverPart, 9)));
        GetPhone phone;
        phone.content = PatternBytes(c.size, 2);
        phone.time = c.time;
        uint64_t before = NowFileTime();
        PhoneRun run = RunGet(&d.host, &phone, d.target, 0);
        uint64_t after = NowFileTime();

        CHECK_EQ(run.result, ResultOk);
        CHECK(FileHolds(d.target, phone.content));
        if (c.time != 0) {
            CHECK_EQ(WriteTimeOf(d.target), FileTimeOfWireTime(c.time));
        } else {
            // Left at the time of writing (two seconds of slack for coarse clocks).
            uint64_t t = WriteTimeOf(d.target);
            CHECK(t + 20000000ULL >= before);
            CHECK(t <= after + 20000000ULL);
        }
        CHECK(PartFiles(d.folder).empty());
        if (c.size == 0) CHECK(ProgressPercents() == std::vector<int>({0, 100}));
        HostUnload(&d.host);
    }
}

struct ProgressSample {
    int percent;
    DWORD tick;
    long long partSize;
};

struct ProgressLog {
    std::wstring partPath;
    std::vector<ProgressSample> samples;
};

static void RecordSample(int percent, void* context) {
    ProgressLog* log = (ProgressLog*)context;
    ProgressSample sample = {percent, GetTickCount(), FileSizeOf(log->partPath)};
    log->samples.push_back(sample);
}

TEST(DownloadProgressFollowsTheInterval) {
    DownloadCase d;
    REQUIRE(StartDownloadCase(&d, L"paced.bin"));
    const size_t third = 2 * 1024 * 1024;
    GetPhone phone;
    phone.content = PatternBytes(3 * third, 3);
    phone.pauseAt = {third, 2 * third};
    phone.partPath = PartNameFor(d.target);
    ProgressLog log;
    log.partPath = phone.partPath;
    HostSetProgressHook(RecordSample, &log);
    PhoneRun run = RunGet(&d.host, &phone, d.target, 0);

    CHECK_EQ(run.result, ResultOk);
    CHECK(phone.caughtUp);
    const std::vector<ProgressSample>& s = log.samples;
    REQUIRE(s.size() >= 4);
    CHECK_EQ(s.front().percent, 0);
    CHECK_EQ(s.back().percent, 100);
    CHECK_EQ(s.back().partSize, -1);  // the final report follows the rename
    int afterFirstPause = 0, afterSecondPause = 0;
    size_t firstEarly = 0, firstWrong = 0;
    for (size_t k = 1; k + 1 < s.size(); k++) {
        CHECK(s[k].percent >= s[k - 1].percent);
        // An intermediate report tells what the temporary file holds.
        if (!firstWrong && s[k].percent != (int)((uint64_t)s[k].partSize * 100 / phone.content.size())) firstWrong = k;
        // The k-th report can come no earlier than k intervals of more than
        // 99 ms after the 0 % report, whatever the machine's speed.
        if (!firstEarly && (DWORD)(s[k].tick - s[0].tick) < 100 * k) firstEarly = k;
        if (s[k].partSize > (long long)third && s[k].partSize <= (long long)(2 * third)) afterFirstPause = 1;
        if (s[k].partSize > (long long)(2 * third)) afterSecondPause = 1;
    }
    if (firstEarly) {
        printf("  report %u came %lu ms after 0 %%\n", (unsigned)firstEarly,
               (unsigned long)(s[firstEarly].tick - s[0].tick));
    }
    CHECK_EQ(firstEarly, 0);
    CHECK_EQ(firstWrong, 0);
    // Data arriving after a pause of 300 ms is always reported.
    CHECK(afterFirstPause);
    CHECK(afterSecondPause);
    HostUnload(&d.host);
}

TEST(DownloadCancel) {
    for (const CancelCase& c : TransferCancels) {
        printf("  case: %s\n", c.name);
        DownloadCase d;
        REQUIRE(StartDownloadCase(&d, L"kept.bin", 1));
        GetPhone phone;
        if (!c.emptyFile) {
            phone.content = PatternBytes(1024 * 1024, 4);
            phone.pauseAt = {256 * 1024};
            phone.partPath = PartNameFor(d.target);
        }
        HostCancelProgressAtCall(c.cancelAtCall);
        PhoneRun run = RunGet(&d.host, &phone, d.target, CopyOverwrite);

        CHECK_EQ(run.result, c.expected);
        CHECK_EQ(run.accepted, c.expectContact);
        CHECK(FileHolds(d.target, c.expected == ResultOk ? phone.content : OldContent));
        CHECK(PartFiles(d.folder).empty());
        CHECK_EQ(ProgressPercents().size(), (size_t)c.cancelAtCall);
        HostUnload(&d.host);
    }
}

TEST(DownloadConnectionEndsEarly) {
    struct Case {
        const char* name;
        int targetExists;
        int flags;
        size_t sent;  // of 1 MiB announced
    } cases[] = {
        {"no target", 0, 0, 300000},
        {"existing target with overwrite", 1, CopyOverwrite, 300000},
        {"nothing after the header", 0, 0, 0},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        DownloadCase d;
        REQUIRE(StartDownloadCase(&d, L"cut.bin", c.targetExists));
        GetPhone phone;
        phone.content = PatternBytes(c.sent, 5);
        phone.announcedSize = 1024 * 1024;
        PhoneRun run = RunGet(&d.host, &phone, d.target, c.flags);

        CHECK_EQ(run.result, ResultReadError);
        CHECK(c.targetExists ? FileHolds(d.target, OldContent) : !PathExists(d.target));
        CHECK(PartFiles(d.folder).empty());
        std::vector<int> percents = ProgressPercents();
        CHECK(!percents.empty() && percents.back() != 100);
        HostUnload(&d.host);
    }
}

TEST(DownloadPhoneRefusals) {
    struct Case {
        const char* name;
        int status;
        const char* phoneKey;
        int expected;
    } cases[] = {
        {"not found", 1, "ABC123", ResultNotFound},
        {"exists is no success", 2, "ABC123", ResultReadError},
        {"other error", 9, "ABC123", ResultReadError},
        {"pairing code wrong", 0, "OTHER1", ResultReadError},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        DownloadCase d;
        REQUIRE(StartDownloadCase(&d, L"missing.bin"));
        GetPhone phone;
        phone.status = c.status;
        phone.content = "content";
        TestPhoneScript script = PhoneScript(PhoneAddress, ServeGet, &phone);
        script.behaviours[0].pairingCode = c.phoneKey;
        PhoneRun run = RunGet(&d.host, script, d.target, 0);

        CHECK_EQ(run.result, c.expected);
        CHECK(!PathExists(d.target));
        CHECK(PartFiles(d.folder).empty());
        REQUIRE(run.records.size() == 1);
        if (c.status == 0) {
            CHECK_EQ(run.records[0].verdictSent, 1);
        } else {
            CHECK(RequestBytes(run.records[0]) == GetRequest(RemotePhonePath));
        }
        HostUnload(&d.host);
    }
}

static size_t PartSuffixLength(void) { return PartNameFor(L"").size(); }

// The longest local path whose temporary name, in the "\\?\" form, still
// fits 2047 characters.
static size_t LongestServedPath(void) { return 2047 - 4 - PartSuffixLength(); }

enum { TargetNone, TargetFile, TargetFolder };

TEST(DownloadRefusedBeforeContact) {
    // The flag checks come first, then the length rule: resume still says
    // "not supported" and an existing target "exists" on a path too long to
    // serve.
    const size_t unfitTemporary = LongestServedPath() + 1;
    struct Case {
        const char* name;
        int flags;
        int target;     // what has the target's name before the call
        size_t length;  // 0: a short path; else a long path of this many characters
        int moveGuard;
        int expected;
    } cases[] = {
        {"file, no overwrite", 0, TargetFile, 0, 0, ResultExists},
        {"folder, no overwrite", 0, TargetFolder, 0, 0, ResultExists},
        {"resume, no target", CopyResume, TargetNone, 0, 0, ResultNotSupported},
        {"resume, target exists", CopyResume, TargetFile, 0, 0, ResultNotSupported},
        {"resume with overwrite", CopyResume | CopyOverwrite, TargetFile, 0, 0, ResultNotSupported},
        {"move under the guard, target exists", CopyMove, TargetFile, 0, 1, ResultNotSupported},
        {"move with overwrite under the guard", CopyMove | CopyOverwrite, TargetNone, 0, 1, ResultNotSupported},
        {"resume on a path that does not fit the prefix", CopyResume, TargetNone, 2044, 0, ResultNotSupported},
        {"existing target whose temporary name does not fit", 0, TargetFile, unfitTemporary, 0, ResultExists},
        {"overwrite where the temporary name does not fit", CopyOverwrite, TargetFile, unfitTemporary, 0,
         ResultWriteError},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        DownloadCase d;
        REQUIRE(StartDownloadCase(&d, L"refused.bin"));
        std::wstring target = d.target;
        std::wstring reach = target;
        if (c.length > 0) {
            target = MakeLongPath(d.folder, c.length, L"f.bin");
            REQUIRE(!target.empty());
            reach = Prefixed(target);
        }
        if (c.target == TargetFile) REQUIRE(WriteBytes(reach, OldContent));
        if (c.target == TargetFolder) REQUIRE(CreateDirectoryW(reach.c_str(), NULL));
        if (c.moveGuard) d.host.FsStatusInfoW((WCHAR*)L"\\Pixel", 0, 2);
        GetPhone phone;
        phone.content = "new content from the phone";
        PhoneRun run = RunGet(&d.host, &phone, target, c.flags);

        CHECK_EQ(run.result, c.expected);
        CHECK_EQ(run.accepted, 0);
        CHECK(HostCallsOf(HostCallProgress).empty());
        // The target is as it was.
        DWORD attributes = GetFileAttributesW(reach.c_str());
        if (c.target == TargetNone) CHECK_EQ(attributes, INVALID_FILE_ATTRIBUTES);
        if (c.target == TargetFolder) {
            CHECK(attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY));
        }
        if (c.target == TargetFile) CHECK(FileHolds(reach, OldContent));
        CHECK(PartFiles(FolderOf(reach)).empty());
        HostUnload(&d.host);
    }
}

TEST(DownloadReplacesTargetOnlyWithOverwrite) {
    struct Case {
        const char* name;
        int existsBefore;  // the target is there when the call starts
        int appears;       // someone else creates the target while the content arrives
        int flags;
        int expected;
    } cases[] = {
        {"existing target with overwrite is replaced", 1, 0, CopyOverwrite, ResultOk},
        {"without overwrite a newcomer stays", 0, 1, 0, ResultExists},
        {"with overwrite the download replaces a newcomer", 0, 1, CopyOverwrite, ResultOk},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        DownloadCase d;
        REQUIRE(StartDownloadCase(&d, L"raced.bin", c.existsBefore));
        GetPhone phone;
        phone.content = PatternBytes(600000, 6);
        if (c.appears) {
            phone.pauseAt = {200000};
            phone.pauseMs = 10;
            phone.partPath = PartNameFor(d.target);
            phone.atPause = CreateTargetAtPause;
            phone.createPath = d.target;
            phone.createBytes = "written by someone else";
        }
        PhoneRun run = RunGet(&d.host, &phone, d.target, c.flags);

        CHECK_EQ(run.result, c.expected);
        CHECK(phone.caughtUp);
        CHECK(FileHolds(d.target, c.expected == ResultOk ? phone.content : phone.createBytes));
        CHECK(PartFiles(d.folder).empty());
        HostUnload(&d.host);
    }
}

TEST(DownloadMoveDeletesTheSource) {
    struct Case {
        const char* name;
        int deleteStatus;
        int expected;
    } cases[] = {
        {"phone deletes", 0, ResultOk},
        {"phone refuses the delete", 9, ResultReadError},
        {"phone does not find the source any more", 1, ResultReadError},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        DownloadCase d;
        REQUIRE(StartDownloadCase(&d, L"moved.bin"));
        GetPhone phone;
        phone.content = PatternBytes(400000, 7);
        DeletePhone deleter;
        deleter.status = c.deleteStatus;
        TestPhoneScript script = PhoneScript(PhoneAddress, ServeGet, &phone, 2);
        AddBehaviour(&script, ServeDelete, &deleter);
        PhoneRun run = RunGet(&d.host, script, d.target, CopyMove);

        CHECK_EQ(run.result, c.expected);
        CHECK(FileHolds(d.target, phone.content));
        REQUIRE(run.records.size() == 2);
        CHECK(RequestBytes(run.records[1]) == std::string("\x04", 1) + WireString(RemotePhonePath));
        std::vector<int> percents = ProgressPercents();
        CHECK(!percents.empty() && percents.back() == 100);
        HostUnload(&d.host);
    }
}

TEST(DownloadLongLocalPaths) {
    const size_t longestServed = LongestServedPath();
    const LongPathCase cases[] = {
        {"239 characters, used as given", 239, LongPathThroughDotDot, ResultOk, 1},
        {"240 characters, prefixed", 240, LongPathThroughDotDot, ResultWriteError, 1},
        {"239 characters, folder ending in a dot", 239, LongPathDottedFolder, ResultOk, 1},
        {"240 characters, folder ending in a dot", 240, LongPathDottedFolder, ResultOk, 1},
        {"300 characters", 300, LongPathPlain, ResultOk, 1},
        {"300 characters, already in the long form", 300, LongPathGivenPrefixed, ResultOk, 1},
        {"temporary name of 2047 characters", longestServed, LongPathPlain, ResultOk, 1},
        {"temporary name of 2048 characters", longestServed + 1, LongPathPlain, ResultWriteError, 0},
        {"2044 characters do not fit the prefix", 2044, LongPathPlain, ResultWriteError, 0},
    };
    for (const LongPathCase& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        LongLocalPath path;
        REQUIRE(MakeLongLocalPath(VTestScratchDir(), c.length, c.shape, L"f.bin", &path));
        GetPhone phone;
        phone.content = "long path content";
        PhoneRun run = RunGet(&host, &phone, path.given, 0);

        CHECK_EQ(run.result, c.expected);
        CHECK_EQ(run.accepted, c.expectContact);
        if (c.expected == ResultOk) {
            CHECK(FileHolds(path.meant, phone.content));
            // The host hears its own name for the target, never the prefixed form.
            std::vector<HostCall> progress = HostCallsOf(HostCallProgress);
            REQUIRE(!progress.empty());
            CHECK_WSTR(progress.back().second.c_str(), path.given.c_str());
        }
        // Nothing lands where the other form points, and no temporary file is
        // left beside either.
        if (!path.other.empty()) {
            CHECK(!PathExists(path.other));
            CHECK(PartFiles(FolderOf(path.other)).empty());
        }
        if (!path.meant.empty()) CHECK(PartFiles(FolderOf(path.meant)).empty());
        HostUnload(&host);
    }
}

// scripts/test.sh mounts a 1 MiB file system for the run and names it here,
// in its Windows form (a Unix path is taken through Z: as well).
static std::wstring SmallDiskFolder(void) {
    const char* given = getenv("VANTREL_SMALL_DISK");
    if (given == NULL || given[0] == 0) return L"";
    std::wstring path = given[0] == '/' ? L"Z:" + Widen(given) : Widen(given);
    for (wchar_t& ch : path) {
        if (ch == L'/') ch = L'\\';
    }
    return path;
}

// Fills the disk with one file, then frees exactly freeBytes (whole pages) at
// its end. Returns the size the disk took, 0 on failure.
static long long FillDiskLeaving(const std::wstring& path, long long freeBytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    std::string page = PatternBytes(4096, 10);
    long long filled = 0;
    for (;;) {
        DWORD written = 0;
        if (!WriteFile(file, page.data(), 4096, &written, NULL) || written != 4096) break;
        filled += 4096;
        if (filled > 8 * 1024 * 1024) break;  // not a small disk
    }
    LARGE_INTEGER end;
    end.QuadPart = filled - freeBytes;
    int ok = filled > freeBytes && SetFilePointerEx(file, end, NULL, FILE_BEGIN) && SetEndOfFile(file);
    CloseHandle(file);
    return ok ? filled : 0;
}

TEST(DownloadToAFullDisk) {
    std::wstring disk = SmallDiskFolder();
    if (disk.empty()) printf("  VANTREL_SMALL_DISK is not set: run the tests through scripts/test.sh\n");
    REQUIRE(!disk.empty());
    struct Case {
        const char* name;
        int shortLastWrite;  // the last write fits only in part and reports no error
    } cases[] = {
        {"content larger than the disk", 0},
        {"last write ends short", 1},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        wchar_t name[64];
        _snwprintf(name, 64, L"full-%lu-%d", (unsigned long)GetCurrentProcessId(), c.shortLastWrite);
        name[63] = 0;
        std::wstring folder = JoinPath(disk, name);
        REQUIRE(CreateDirectoryW(folder.c_str(), NULL));
        std::wstring filler = JoinPath(folder, L"filler");
        std::wstring target = JoinPath(folder, L"big.bin");
        GetPhone phone;
        if (c.shortLastWrite) {
            const long long freeBytes = 40960;
            long long filled = FillDiskLeaving(filler, freeBytes);
            // Proves that the folder is on the small disk.
            CHECK(filled > 0 && filled <= 1024 * 1024);
            // All but 8 KiB of the free space, a pause, then 12 KiB in one piece.
            phone.content = PatternBytes((size_t)freeBytes + 4096, 9);
            phone.pauseAt = {(size_t)freeBytes - 8192};
            phone.pauseMs = 20;
            phone.partPath = PartNameFor(target);
        } else {
            phone.content = PatternBytes(2 * 1024 * 1024, 9);
        }
        PhoneRun run = RunGet(&host, &phone, target, 0);

        CHECK_EQ(run.result, ResultWriteError);
        CHECK(phone.caughtUp);
        CHECK(!PathExists(target));
        CHECK(PartFiles(folder).empty());
        DeleteFileW(filler.c_str());
        RemoveDirectoryW(folder.c_str());
        HostUnload(&host);
    }
}

// Names of everything in folder.
static std::vector<std::wstring> FolderEntries(const std::wstring& folder) {
    std::vector<std::wstring> names;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return names;
    do {
        if (wcscmp(data.cFileName, L".") != 0 && wcscmp(data.cFileName, L"..") != 0) names.push_back(data.cFileName);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return names;
}

TEST(DownloadTargetsWindowsCannotHoldAreRefusedBeforeAnything) {
    // The phone refuses every get, so that even a download that went on
    // would stop before any file is created or moved: a device never sees a
    // write here. The refusal shows as its result, no connection, no progress
    // and an empty scratch folder.
    struct Case {
        const wchar_t* name;
        int refused;
    } cases[] = {
        {L"nul", 1},    {L"NUL.txt", 1}, {L"con", 1},    {L"com1.log", 1},  {L"lpt9", 1},   {L"aux", 1},
        {L"prn.x", 1},  {L"a.txt:x", 1}, {L"nul.", 1},   {L"nul .x", 1},    {L"why?", 1},   {L"nulx", 0},
        {L"name.", 1},  {L"name ", 1},   {L"com10", 0},
    };
    for (const Case& c : cases) {
        const int flagSets[] = {0, CopyOverwrite, CopyOverwrite | CopyMove};
        for (int flags : flagSets) {
            DownloadCase d;
            REQUIRE(StartDownloadCase(&d, c.name));
            GetPhone phone;
            phone.status = StatusNotFound;
            PhoneRun run = RunGet(&d.host, &phone, d.target, flags);
            size_t progress = HostCallsOf(HostCallProgress).size();
            std::vector<std::wstring> left = FolderEntries(d.folder);
            int ok = c.refused ? run.result == ResultWriteError && run.accepted == 0 && progress == 0
                               : run.result == ResultNotFound && run.accepted == 1 && progress == 1;
            if (!ok || !left.empty()) {
                VTestFail(__FILE__, __LINE__, "download target");
                printf("    [%ls] flags %d: result %d, %d connections, %u progress reports, %u files left\n", c.name,
                       flags, run.result, run.accepted, (unsigned)progress, (unsigned)left.size());
            }
            HostUnload(&d.host);
        }
    }
}

// Transfer buffers through the core linked into this program, whose malloc
// and free go through this program's imports: the counters below see every
// buffer of TransferBufferSize bytes made and released.
typedef void* (*MallocFunction)(size_t);
typedef void (*FreeFunction)(void*);
static MallocFunction realMalloc = NULL;
static FreeFunction realFree = NULL;
static int failBufferAllocations = 0;
static std::vector<void*> liveBuffers;
static int buffersMade = 0;

static void* CountedMalloc(size_t size) {
    if (size != TransferBufferSize) return realMalloc(size);
    if (failBufferAllocations) return NULL;
    void* p = realMalloc(size);
    if (p != NULL) {
        liveBuffers.push_back(p);
        buffersMade++;
    }
    return p;
}

static void CountedFree(void* p) {
    for (size_t i = 0; i < liveBuffers.size(); i++) {
        if (liveBuffers[i] == p) {
            liveBuffers.erase(liveBuffers.begin() + (long)i);
            break;
        }
    }
    realFree(p);
}

TEST(TransferBuffersAreKeptOneAtATime) {
    HMODULE crt = GetModuleHandleW(L"msvcrt.dll");
    realMalloc = (MallocFunction)(void*)GetProcAddress(crt, "malloc");
    realFree = (FreeFunction)(void*)GetProcAddress(crt, "free");
    REQUIRE(realMalloc != NULL && realFree != NULL);
    FreeKeptTransferBuffer();
    REQUIRE(SwapImport((FARPROC)(void*)realMalloc, (FARPROC)(void*)CountedMalloc) >= 1);
    REQUIRE(SwapImport((FARPROC)(void*)realFree, (FARPROC)(void*)CountedFree) >= 1);

    // Two transfers at once: each has a buffer of its own.
    unsigned char* first = TakeTransferBuffer();
    unsigned char* second = TakeTransferBuffer();
    CHECK(first != NULL && second != NULL && first != second);
    CHECK_EQ(buffersMade, 2);
    // The first to end keeps its buffer, the second frees its own.
    ReturnTransferBuffer(first);
    ReturnTransferBuffer(second);
    CHECK_EQ((int)liveBuffers.size(), 1);
    // The next transfer takes the kept one without allocating; while it
    // runs, another one gets a fresh buffer.
    unsigned char* third = TakeTransferBuffer();
    unsigned char* fourth = TakeTransferBuffer();
    CHECK(third == first);
    CHECK(fourth != NULL && fourth != third);
    CHECK_EQ(buffersMade, 3);
    ReturnTransferBuffer(fourth);
    ReturnTransferBuffer(third);
    CHECK_EQ((int)liveBuffers.size(), 1);
    // Unloading frees the kept buffer.
    FreeKeptTransferBuffer();
    CHECK(liveBuffers.empty());

    // Short of memory with nothing kept: no buffer, and nothing is kept.
    failBufferAllocations = 1;
    CHECK(TakeTransferBuffer() == NULL);
    ReturnTransferBuffer(NULL);
    failBufferAllocations = 0;
    unsigned char* fresh = TakeTransferBuffer();
    CHECK(fresh != NULL);
    CHECK_EQ(buffersMade, 4);
    ReturnTransferBuffer(fresh);
    FreeKeptTransferBuffer();
    CHECK(liveBuffers.empty());

    REQUIRE(SwapImport((FARPROC)(void*)CountedMalloc, (FARPROC)(void*)realMalloc) >= 1);
    REQUIRE(SwapImport((FARPROC)(void*)CountedFree, (FARPROC)(void*)realFree) >= 1);
}
