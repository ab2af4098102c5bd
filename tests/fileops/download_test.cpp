// FsGetFileW through the DLL, against the scripted test phone and real files.
#include <stdlib.h>

#include "connection/protocol.h"
#include "fileops_support.h"
#include "vtest.h"

static const char* const PhoneAddress = "127.0.5.1";
static const wchar_t* const RemotePath = L"\\Pixel\\DCIM\\Camera\\a.bin";
static const char* const RemotePhonePath = "/DCIM/Camera/a.bin";
static const uint64_t PhoneTimeMs = 1700000000123ULL;
static const uint64_t EpochFileTime = 116444736000000000ULL;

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
    // Seen by the phone.
    int code = -1;
    std::string path;
    int caughtUp = 1;
};

static void ServeGet(SOCKET s, void* context) {
    GetPhone* p = (GetPhone*)context;
    unsigned char code = 0;
    if (!TestPhoneRecvByte(s, &code) || !TestPhoneRecvString(s, &p->path)) return;
    p->code = code;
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
    if (!TestPhoneRecvByte(s, &code) || !TestPhoneRecvString(s, &path)) return;
    TestPhoneSendStatus(s, p->status, "cannot delete");
}

static std::string GetRequest(const char* phonePath) { return std::string("\x02", 1) + WireString(phonePath); }

static std::vector<int> ProgressPercents(void) {
    std::vector<int> result;
    for (const HostCall& call : HostCallsOf(HostCallProgress)) result.push_back(call.value);
    return result;
}

TEST(DownloadDeliversContentTimeAndNames) {
    TestHost host;
    REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
    std::wstring target = JoinPath(VTestScratchDir(), L"big.bin");
    GetPhone phone;
    // Several MiB and not a multiple of the transfer buffer.
    phone.content = PatternBytes(5 * 1024 * 1024 + 12345, 1);
    phone.time = PhoneTimeMs;
    TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServeGet, &phone));
    REQUIRE(tp != NULL);
    int result = host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)target.c_str(), 0, NULL);
    std::vector<TestPhoneRecord> records = TestPhoneFinish(tp);

    CHECK_EQ(result, ResultOk);
    REQUIRE(records.size() == 1);
    CHECK(RequestBytes(records[0]) == GetRequest(RemotePhonePath));
    std::string got;
    CHECK(ReadBytes(target, &got));
    CHECK_EQ(got.size(), phone.content.size());
    CHECK_STR(Sha256Hex(got).c_str(), Sha256Hex(phone.content).c_str());
    CHECK_EQ(WriteTimeOf(target), PhoneTimeMs * 10000 + EpochFileTime);
    CHECK(PartFiles(host.folder).empty());
    CHECK(PartFiles(target.substr(0, target.rfind(L'\\'))).empty());
    std::vector<HostCall> progress = HostCallsOf(HostCallProgress);
    REQUIRE(progress.size() >= 2);
    CHECK_EQ(progress.front().value, 0);
    CHECK_EQ(progress.back().value, 100);
    for (const HostCall& call : progress) {
        CHECK_EQ(call.pluginNr, 7);
        CHECK_WSTR(call.first.c_str(), RemotePath);
        CHECK_WSTR(call.second.c_str(), target.c_str());
    }
    CHECK(HostLogLines().empty());
    HostUnload(&host);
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
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress, c.which));
        std::wstring folder = VTestScratchDir();
        std::wstring target = JoinPath(folder, L"small.bin");
        if (c.leftoverPart > 0) CHECK(WriteBytes(PartNameFor(target), PatternBytes(c.leftoverPart, 9)));
        GetPhone phone;
        phone.content = PatternBytes(c.size, 2);
        phone.time = c.time;
        TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServeGet, &phone));
        REQUIRE(tp != NULL);
        uint64_t before = NowFileTime();
        int result = host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)target.c_str(), 0, NULL);
        uint64_t after = NowFileTime();
        TestPhoneFinish(tp);

        CHECK_EQ(result, ResultOk);
        std::string got;
        CHECK(ReadBytes(target, &got));
        CHECK(got == phone.content);
        if (c.time != 0) {
            CHECK_EQ(WriteTimeOf(target), c.time * 10000 + EpochFileTime);
        } else {
            // Left at the time of writing (two seconds of slack for coarse clocks).
            uint64_t t = WriteTimeOf(target);
            CHECK(t + 20000000ULL >= before);
            CHECK(t <= after + 20000000ULL);
        }
        CHECK(PartFiles(folder).empty());
        if (c.size == 0) {
            std::vector<int> percents = ProgressPercents();
            REQUIRE(percents.size() == 2);
            CHECK_EQ(percents[0], 0);
            CHECK_EQ(percents[1], 100);
        }
        HostUnload(&host);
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
    TestHost host;
    REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
    std::wstring target = JoinPath(VTestScratchDir(), L"paced.bin");
    const size_t third = 2 * 1024 * 1024;
    GetPhone phone;
    phone.content = PatternBytes(3 * third, 3);
    phone.pauseAt = {third, 2 * third};
    phone.partPath = PartNameFor(target);
    ProgressLog log;
    log.partPath = phone.partPath;
    HostSetProgressHook(RecordSample, &log);
    TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServeGet, &phone));
    REQUIRE(tp != NULL);
    int result = host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)target.c_str(), 0, NULL);
    TestPhoneFinish(tp);

    CHECK_EQ(result, ResultOk);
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
    HostUnload(&host);
}

TEST(DownloadCancel) {
    struct Case {
        const char* name;
        int cancelAtCall;
        int expectContact;
    } cases[] = {
        {"cancel at 0 %", 1, 0},
        {"cancel during the transfer", 2, 1},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::wstring folder = VTestScratchDir();
        std::wstring target = JoinPath(folder, L"kept.bin");
        REQUIRE(WriteBytes(target, "old content"));
        GetPhone phone;
        phone.content = PatternBytes(1024 * 1024, 4);
        phone.pauseAt = {256 * 1024};
        phone.partPath = PartNameFor(target);
        HostCancelProgressAtCall(c.cancelAtCall);
        TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServeGet, &phone));
        REQUIRE(tp != NULL);
        int result = host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)target.c_str(), CopyOverwrite, NULL);
        int accepted = TestPhoneAccepted(tp);
        TestPhoneFinish(tp);

        CHECK_EQ(result, ResultAborted);
        CHECK_EQ(accepted, c.expectContact);
        std::string got;
        CHECK(ReadBytes(target, &got));
        CHECK(got == "old content");
        CHECK(PartFiles(folder).empty());
        std::vector<int> percents = ProgressPercents();
        CHECK_EQ(percents.size(), (size_t)c.cancelAtCall);
        HostUnload(&host);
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
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::wstring folder = VTestScratchDir();
        std::wstring target = JoinPath(folder, L"cut.bin");
        if (c.targetExists) REQUIRE(WriteBytes(target, "old content"));
        GetPhone phone;
        phone.content = PatternBytes(c.sent, 5);
        phone.announcedSize = 1024 * 1024;
        TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServeGet, &phone));
        REQUIRE(tp != NULL);
        int result = host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)target.c_str(), c.flags, NULL);
        TestPhoneFinish(tp);

        CHECK_EQ(result, ResultReadError);
        if (c.targetExists) {
            std::string got;
            CHECK(ReadBytes(target, &got));
            CHECK(got == "old content");
        } else {
            CHECK(!PathExists(target));
        }
        CHECK(PartFiles(folder).empty());
        std::vector<int> percents = ProgressPercents();
        CHECK(!percents.empty() && percents.back() != 100);
        HostUnload(&host);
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
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::wstring folder = VTestScratchDir();
        std::wstring target = JoinPath(folder, L"missing.bin");
        GetPhone phone;
        phone.status = c.status;
        phone.content = "content";
        TestPhoneScript script = PhoneScript(PhoneAddress, ServeGet, &phone);
        script.behaviours[0].pairingCode = c.phoneKey;
        TestPhone* tp = TestPhoneStart(script);
        REQUIRE(tp != NULL);
        int result = host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)target.c_str(), 0, NULL);
        std::vector<TestPhoneRecord> records = TestPhoneFinish(tp);

        CHECK_EQ(result, c.expected);
        CHECK(!PathExists(target));
        CHECK(PartFiles(folder).empty());
        REQUIRE(records.size() == 1);
        if (c.status == 0) {
            CHECK_EQ(records[0].verdictSent, 1);
        } else {
            CHECK(RequestBytes(records[0]) == GetRequest(RemotePhonePath));
        }
        HostUnload(&host);
    }
}

TEST(DownloadExistingTarget) {
    struct Case {
        const char* name;
        int folder;  // the target name is taken by a folder
        int flags;
        int expected;
        int expectContact;
    } cases[] = {
        {"file, no overwrite", 0, 0, ResultExists, 0},
        {"folder, no overwrite", 1, 0, ResultExists, 0},
        {"file, overwrite", 0, CopyOverwrite, ResultOk, 1},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::wstring folder = VTestScratchDir();
        std::wstring target = JoinPath(folder, L"there.bin");
        if (c.folder) {
            REQUIRE(CreateDirectoryW(target.c_str(), NULL));
        } else {
            REQUIRE(WriteBytes(target, "old content"));
        }
        GetPhone phone;
        phone.content = "new content from the phone";
        TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServeGet, &phone));
        REQUIRE(tp != NULL);
        int result = host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)target.c_str(), c.flags, NULL);
        int accepted = TestPhoneAccepted(tp);
        TestPhoneFinish(tp);

        CHECK_EQ(result, c.expected);
        CHECK_EQ(accepted, c.expectContact);
        if (!c.folder) {
            std::string got;
            CHECK(ReadBytes(target, &got));
            CHECK(got == (c.expected == ResultOk ? phone.content : std::string("old content")));
        }
        if (!c.expectContact) CHECK(HostCallsOf(HostCallProgress).empty());
        HostUnload(&host);
    }
}

TEST(DownloadResumeAndMoveGuardRefused) {
    struct Case {
        const char* name;
        int flags;
        int targetExists;
        int moveGuard;
    } cases[] = {
        {"resume, no target", CopyResume, 0, 0},
        {"resume, target exists", CopyResume, 1, 0},
        {"resume with overwrite", CopyResume | CopyOverwrite, 1, 0},
        {"move under the guard, target exists", CopyMove, 1, 1},
        {"move with overwrite under the guard", CopyMove | CopyOverwrite, 0, 1},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::wstring folder = VTestScratchDir();
        std::wstring target = JoinPath(folder, L"refused.bin");
        if (c.targetExists) REQUIRE(WriteBytes(target, "old content"));
        if (c.moveGuard) host.FsStatusInfoW((WCHAR*)L"\\Pixel", 0, 2);
        GetPhone phone;
        phone.content = "content";
        TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServeGet, &phone));
        REQUIRE(tp != NULL);
        int result = host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)target.c_str(), c.flags, NULL);
        int accepted = TestPhoneAccepted(tp);
        TestPhoneFinish(tp);

        CHECK_EQ(result, ResultNotSupported);
        CHECK_EQ(accepted, 0);
        CHECK(HostCallsOf(HostCallProgress).empty());
        CHECK_EQ(PathExists(target), c.targetExists);
        HostUnload(&host);
    }
}

TEST(DownloadTargetAppearsDuringTransfer) {
    struct Case {
        const char* name;
        int flags;
        int expected;
    } cases[] = {
        {"without overwrite the newcomer stays", 0, ResultExists},
        {"with overwrite the download replaces it", CopyOverwrite, ResultOk},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::wstring folder = VTestScratchDir();
        std::wstring target = JoinPath(folder, L"raced.bin");
        GetPhone phone;
        phone.content = PatternBytes(600000, 6);
        phone.pauseAt = {200000};
        phone.pauseMs = 10;
        phone.partPath = PartNameFor(target);
        phone.atPause = CreateTargetAtPause;
        phone.createPath = target;
        phone.createBytes = "written by someone else";
        TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServeGet, &phone));
        REQUIRE(tp != NULL);
        int result = host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)target.c_str(), c.flags, NULL);
        TestPhoneFinish(tp);

        CHECK_EQ(result, c.expected);
        CHECK(phone.caughtUp);
        std::string got;
        CHECK(ReadBytes(target, &got));
        CHECK(got == (c.expected == ResultOk ? phone.content : phone.createBytes));
        CHECK(PartFiles(folder).empty());
        HostUnload(&host);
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
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::wstring folder = VTestScratchDir();
        std::wstring target = JoinPath(folder, L"moved.bin");
        GetPhone phone;
        phone.content = PatternBytes(400000, 7);
        DeletePhone deleter;
        deleter.status = c.deleteStatus;
        TestPhoneScript script = PhoneScript(PhoneAddress, ServeGet, &phone, 2);
        AddBehaviour(&script, ServeDelete, &deleter);
        TestPhone* tp = TestPhoneStart(script);
        REQUIRE(tp != NULL);
        int result = host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)target.c_str(), CopyMove, NULL);
        std::vector<TestPhoneRecord> records = TestPhoneFinish(tp);

        CHECK_EQ(result, c.expected);
        std::string got;
        CHECK(ReadBytes(target, &got));
        CHECK(got == phone.content);
        REQUIRE(records.size() == 2);
        CHECK(RequestBytes(records[1]) == std::string("\x04", 1) + WireString(RemotePhonePath));
        std::vector<int> percents = ProgressPercents();
        CHECK(!percents.empty() && percents.back() == 100);
        HostUnload(&host);
    }
}

static size_t PartSuffixLength(void) { return PartNameFor(L"").size(); }

TEST(DownloadLongLocalPaths) {
    const size_t suffix = PartSuffixLength();
    // The temporary name of the prefixed form fills 2047 characters exactly.
    const size_t longestServed = 2047 - 4 - suffix;
    struct Case {
        const char* name;
        size_t length;
        int dotDot;       // the path goes through "x\..": only the plain form resolves it
        int dottedFolder;  // the folder of the target ends in a dot, which only the long form keeps
        int prefixedByHost;
        int expected;
        int expectContact;
    } cases[] = {
        {"239 characters, used as given", 239, 1, 0, 0, ResultOk, 1},
        {"240 characters, prefixed", 240, 1, 0, 0, ResultWriteError, 1},
        {"239 characters, folder ending in a dot", 239, 0, 1, 0, ResultOk, 1},
        {"240 characters, folder ending in a dot", 240, 0, 1, 0, ResultOk, 1},
        {"300 characters", 300, 0, 0, 0, ResultOk, 1},
        {"300 characters, already in the long form", 300, 0, 0, 1, ResultOk, 1},
        {"temporary name of 2047 characters", longestServed, 0, 0, 0, ResultOk, 1},
        {"temporary name of 2048 characters", longestServed + 1, 0, 0, 0, ResultWriteError, 0},
        {"2044 characters do not fit the prefix", 2044, 0, 0, 0, ResultWriteError, 0},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::wstring base = VTestScratchDir();
        std::wstring target;
        if (c.dotDot) {
            // base\x\..\<folders>\f.bin, with x existing so that ".." resolves.
            REQUIRE(CreateDirectoryW(JoinPath(base, L"x").c_str(), NULL));
            std::wstring inner = MakeLongPath(base, c.length - 5, L"f.bin");
            REQUIRE(!inner.empty());
            target = base + L"\\x\\.." + inner.substr(base.size());
            REQUIRE(target.size() == c.length);
        } else if (c.prefixedByHost) {
            std::wstring plain = MakeLongPath(base, c.length - 4, L"f.bin");
            REQUIRE(!plain.empty());
            target = Prefixed(plain);
        } else if (c.dottedFolder) {
            // base\...\d.\f.bin beside base\...\d: the plain form reaches the
            // second folder.
            std::wstring dotted = MakeLongPath(base, c.length - 6, L"d.");
            REQUIRE(!dotted.empty());
            REQUIRE(CreateDirectoryW(Prefixed(dotted).c_str(), NULL));
            REQUIRE(CreateDirectoryW(Prefixed(dotted.substr(0, dotted.size() - 1)).c_str(), NULL));
            target = dotted + L"\\f.bin";
        } else {
            target = MakeLongPath(base, c.length, L"f.bin");
            REQUIRE(!target.empty());
        }
        REQUIRE(target.size() == c.length);
        GetPhone phone;
        phone.content = "long path content";
        TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServeGet, &phone));
        REQUIRE(tp != NULL);
        int result = host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)target.c_str(), 0, NULL);
        int accepted = TestPhoneAccepted(tp);
        TestPhoneFinish(tp);

        CHECK_EQ(result, c.expected);
        CHECK_EQ(accepted, c.expectContact);
        std::wstring reach = c.prefixedByHost || c.dotDot ? target : Prefixed(target);
        std::wstring dropped;
        if (c.dottedFolder) {
            // Through the long form the folder keeps its dot; the plain form drops it.
            dropped = Prefixed(target.substr(0, target.size() - 7) + L"\\f.bin");
            int longForm = c.length >= 240;
            CHECK_EQ(PathExists(reach), longForm);
            CHECK_EQ(PathExists(dropped), !longForm);
            if (!longForm) reach = dropped;
        }
        if (c.expected == ResultOk) {
            std::string got;
            CHECK(ReadBytes(reach, &got));
            CHECK(got == phone.content);
            // The host hears its own name for the target, never the prefixed form.
            std::vector<HostCall> progress = HostCallsOf(HostCallProgress);
            REQUIRE(!progress.empty());
            CHECK_WSTR(progress.back().second.c_str(), target.c_str());
        }
        std::wstring folder = target.substr(0, target.rfind(L'\\'));
        CHECK(PartFiles(c.prefixedByHost || c.dotDot ? folder : Prefixed(folder)).empty());
        if (!dropped.empty()) CHECK(PartFiles(dropped.substr(0, dropped.rfind(L'\\'))).empty());
        HostUnload(&host);
    }
}

TEST(DownloadLongPathRefusalKeepsTheFlagResults) {
    // A path too long to serve is refused only after the flag checks, so
    // resume still says "not supported" and an existing target "exists".
    const size_t longestServed = 2047 - 4 - PartSuffixLength();
    TestHost host;
    REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
    std::wstring base = VTestScratchDir();
    std::wstring unfit = MakeLongPath(base, 2044, L"f.bin");
    std::wstring existing = MakeLongPath(base, longestServed + 1, L"f.bin");
    REQUIRE(!unfit.empty() && !existing.empty());
    REQUIRE(WriteBytes(Prefixed(existing), "old"));
    GetPhone phone;
    phone.content = "new";
    TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServeGet, &phone));
    REQUIRE(tp != NULL);
    CHECK_EQ(host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)unfit.c_str(), CopyResume, NULL), ResultNotSupported);
    CHECK_EQ(host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)existing.c_str(), 0, NULL), ResultExists);
    CHECK_EQ(host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)existing.c_str(), CopyOverwrite, NULL), ResultWriteError);
    CHECK_EQ(TestPhoneAccepted(tp), 0);
    TestPhoneFinish(tp);
    std::string kept;
    CHECK(ReadBytes(Prefixed(existing), &kept) && kept == "old");
    HostUnload(&host);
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
        TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServeGet, &phone));
        REQUIRE(tp != NULL);
        int result = host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)target.c_str(), 0, NULL);
        TestPhoneFinish(tp);

        CHECK_EQ(result, ResultWriteError);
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
            TestHost host;
            REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
            std::wstring folder = VTestScratchDir();
            std::wstring target = JoinPath(folder, c.name);
            GetPhone phone;
            phone.status = StatusNotFound;
            TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServeGet, &phone));
            REQUIRE(tp != NULL);
            int result = host.FsGetFileW((WCHAR*)RemotePath, (WCHAR*)target.c_str(), flags, NULL);
            int accepted = TestPhoneAccepted(tp);
            TestPhoneFinish(tp);
            size_t progress = HostCallsOf(HostCallProgress).size();
            std::vector<std::wstring> left = FolderEntries(folder);
            int ok = c.refused ? result == ResultWriteError && accepted == 0 && progress == 0
                               : result == ResultNotFound && accepted == 1 && progress == 1;
            if (!ok || !left.empty()) {
                VTestFail(__FILE__, __LINE__, "download target");
                printf("    [%ls] flags %d: result %d, %d connections, %u progress reports, %u files left\n", c.name,
                       flags, result, accepted, (unsigned)progress, (unsigned)left.size());
            }
            HostUnload(&host);
        }
    }
}
