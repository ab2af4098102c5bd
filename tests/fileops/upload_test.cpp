// FsPutFileW through the DLL, against the scripted test phone and real files.
#include "connection/protocol.h"
#include "fileops_support.h"
#include "vtest.h"

static const char* const PhoneAddress = "127.0.5.2";
static const wchar_t* const RemotePath = L"\\Pixel\\DCIM\\up.bin";
static const char* const RemotePhonePath = "/DCIM/up.bin";
static const uint64_t EpochFileTime = 116444736000000000ULL;
static const uint64_t LocalTimeMs = 1690000000456ULL;

// The phone side of a put request: read the announcement, consent (or not),
// take the content, confirm (or not).
struct PutPhone {
    int firstStatus = 0;
    int finalStatus = 0;
    int closeBeforeFinal = 0;
    std::string message = "refused";
    void (*afterHeader)(PutPhone* phone) = NULL;
    std::wstring localPath;  // for afterHeader
    size_t pauseAfter = 0;   // stop reading for pauseMs once this much content arrived
    DWORD pauseMs = 0;
    // Seen by the phone.
    int code = -1;
    std::string path;
    int overwrite = -1;
    uint64_t size = 0;
    uint64_t time = 0;
    std::string content;
    int contentComplete = 0;
};

static void ServePut(SOCKET s, void* context) {
    PutPhone* p = (PutPhone*)context;
    unsigned char code = 0, overwrite = 0;
    if (!TestPhoneRecvByte(s, &code) || !TestPhoneRecvString(s, &p->path) || !TestPhoneRecvByte(s, &overwrite) ||
        !TestPhoneRecvU64(s, &p->size) || !TestPhoneRecvU64(s, &p->time)) {
        return;
    }
    p->code = code;
    p->overwrite = overwrite;
    if (p->afterHeader) p->afterHeader(p);
    if (!TestPhoneSendStatus(s, p->firstStatus, p->message) || p->firstStatus != 0) return;
    int paused = 0;
    while (p->content.size() < p->size) {
        if (p->pauseMs > 0 && !paused && p->content.size() >= p->pauseAfter) {
            Sleep(p->pauseMs);
            paused = 1;
        }
        uint64_t left = p->size - p->content.size();
        int piece = left > 65536 ? 65536 : (int)left;
        char buffer[65536];
        if (!TestPhoneRecvAll(s, buffer, piece)) return;
        p->content.append(buffer, piece);
    }
    p->contentComplete = 1;
    if (p->closeBeforeFinal) return;
    TestPhoneSendStatus(s, p->finalStatus, p->message);
}

static void ShrinkLocalFile(PutPhone* p) {
    HANDLE file = CreateFileW(p->localPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    SetFilePointer(file, (LONG)(p->size / 2), NULL, FILE_BEGIN);
    SetEndOfFile(file);
    CloseHandle(file);
}

static void GrowLocalFile(PutPhone* p) {
    HANDLE file = CreateFileW(p->localPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string more = PatternBytes(100000, 99);
    DWORD written = 0;
    WriteFile(file, more.data(), (DWORD)more.size(), &written, NULL);
    CloseHandle(file);
}

static std::string PutHeader(const char* phonePath, int overwrite, uint64_t size, uint64_t time) {
    return std::string("\x03", 1) + WireString(phonePath) + std::string(1, (char)overwrite) + WireU64(size) +
           WireU64(time);
}

static std::wstring LocalFile(const std::string& content, uint64_t writeTimeMs) {
    std::wstring path = JoinPath(VTestScratchDir(), L"local.bin");
    if (!WriteBytes(path, content)) return L"";
    if (!SetWriteTime(path, writeTimeMs * 10000 + EpochFileTime)) return L"";
    return path;
}

TEST(UploadSendsAnnouncementAndContent) {
    TestHost host;
    REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
    std::string content = PatternBytes(3 * 1024 * 1024 + 777, 11);
    std::wstring local = LocalFile(content, LocalTimeMs);
    REQUIRE(!local.empty());
    PutPhone phone;
    TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServePut, &phone));
    REQUIRE(tp != NULL);
    int result = host.FsPutFileW((WCHAR*)local.c_str(), (WCHAR*)RemotePath, 0);
    std::vector<TestPhoneRecord> records = TestPhoneFinish(tp);

    CHECK_EQ(result, ResultOk);
    REQUIRE(records.size() == 1);
    // Exactly the announcement and the content, nothing after.
    std::string header = PutHeader(RemotePhonePath, 0, content.size(), LocalTimeMs);
    std::string sent = RequestBytes(records[0]);
    CHECK_EQ(sent.size(), header.size() + content.size());
    CHECK(sent.compare(0, header.size(), header) == 0);
    CHECK_STR(Sha256Hex(phone.content).c_str(), Sha256Hex(content).c_str());
    CHECK(PathExists(local));
    std::vector<HostCall> progress = HostCallsOf(HostCallProgress);
    REQUIRE(progress.size() >= 2);
    CHECK_EQ(progress.front().value, 0);
    CHECK_EQ(progress.back().value, 100);
    for (const HostCall& call : progress) {
        CHECK_WSTR(call.first.c_str(), local.c_str());
        CHECK_WSTR(call.second.c_str(), RemotePath);
    }
    HostUnload(&host);
}

TEST(UploadAnnouncement) {
    struct Case {
        const char* name;
        uint64_t fileTime;
        int flags;
        size_t size;
        uint64_t expectTime;
        int expectOverwrite;
        int which = HostWithAll;  // callbacks the host gives
    } cases[] = {
        {"overwrite byte 0 and the time in ms", LocalTimeMs * 10000 + EpochFileTime, 0, 10, LocalTimeMs, 0},
        {"overwrite byte 1", LocalTimeMs * 10000 + EpochFileTime, CopyOverwrite, 10, LocalTimeMs, 1},
        {"exactly 1970 gives 0", EpochFileTime, 0, 10, 0, 0},
        {"before 1970 gives 0", EpochFileTime - 864000000000ULL, 0, 10, 0, 0},
        {"first millisecond after 1970", EpochFileTime + 10000, 0, 10, 1, 0},
        {"part of a millisecond is dropped", EpochFileTime + 19999, 0, 10, 1, 0},
        {"empty file", LocalTimeMs * 10000 + EpochFileTime, 0, 0, LocalTimeMs, 0},
        {"host without a progress callback", LocalTimeMs * 10000 + EpochFileTime, 0, 300000, LocalTimeMs, 0,
         HostWithLog | HostWithRequest},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress, c.which));
        std::wstring local = JoinPath(VTestScratchDir(), L"local.bin");
        std::string content = PatternBytes(c.size, 12);
        REQUIRE(WriteBytes(local, content));
        REQUIRE(SetWriteTime(local, c.fileTime));
        PutPhone phone;
        TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServePut, &phone));
        REQUIRE(tp != NULL);
        int result = host.FsPutFileW((WCHAR*)local.c_str(), (WCHAR*)RemotePath, c.flags);
        std::vector<TestPhoneRecord> records = TestPhoneFinish(tp);

        CHECK_EQ(result, ResultOk);
        REQUIRE(records.size() == 1);
        CHECK(RequestBytes(records[0]) == PutHeader(RemotePhonePath, c.expectOverwrite, c.size, c.expectTime) + content);
        if (c.size == 0) {
            std::vector<HostCall> progress = HostCallsOf(HostCallProgress);
            REQUIRE(progress.size() == 2);
            CHECK_EQ(progress[0].value, 0);
            CHECK_EQ(progress[1].value, 100);
        }
        HostUnload(&host);
    }
}

TEST(UploadPhoneAnswers) {
    struct Case {
        const char* name;
        int firstStatus;
        int finalStatus;
        int closeBeforeFinal;
        const char* phoneKey;
        int expected;
        int expectContent;
    } cases[] = {
        {"exists at the first status", 2, 0, 0, "ABC123", ResultExists, 0},
        {"not found at the first status", 1, 0, 0, "ABC123", ResultWriteError, 0},
        {"other error at the first status", 9, 0, 0, "ABC123", ResultWriteError, 0},
        {"exists at the final status", 0, 2, 0, "ABC123", ResultWriteError, 1},
        {"error at the final status", 0, 9, 0, "ABC123", ResultWriteError, 1},
        {"connection ends before the final status", 0, 0, 1, "ABC123", ResultWriteError, 1},
        {"pairing code wrong", 0, 0, 0, "OTHER1", ResultWriteError, 0},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::string content = PatternBytes(5000, 13);
        std::wstring local = LocalFile(content, LocalTimeMs);
        REQUIRE(!local.empty());
        PutPhone phone;
        phone.firstStatus = c.firstStatus;
        phone.finalStatus = c.finalStatus;
        phone.closeBeforeFinal = c.closeBeforeFinal;
        TestPhoneScript script = PhoneScript(PhoneAddress, ServePut, &phone);
        script.behaviours[0].pairingCode = c.phoneKey;
        TestPhone* tp = TestPhoneStart(script);
        REQUIRE(tp != NULL);
        int result = host.FsPutFileW((WCHAR*)local.c_str(), (WCHAR*)RemotePath, CopyMove);
        std::vector<TestPhoneRecord> records = TestPhoneFinish(tp);

        CHECK_EQ(result, c.expected);
        REQUIRE(records.size() == 1);
        std::string header = PutHeader(RemotePhonePath, 0, content.size(), LocalTimeMs);
        if (strcmp(c.phoneKey, TestPhoneKey) != 0) {
            CHECK_EQ(records[0].verdictSent, 1);
        } else {
            // Refused at the first status: nothing beyond the announcement.
            CHECK(RequestBytes(records[0]) == (c.expectContent ? header + content : header));
        }
        // A failed move keeps the local file.
        CHECK(PathExists(local));
        std::vector<HostCall> progress = HostCallsOf(HostCallProgress);
        CHECK(!progress.empty() && progress.back().value != 100);
        HostUnload(&host);
    }
}

TEST(UploadRefusedBeforeContact) {
    struct Case {
        const char* name;
        const wchar_t* remote;
        int flags;
        int localState;  // 0 present, 1 missing, 2 path too long for the prefixed form
        int expected;
        int expectProgress;
    } cases[] = {
        {"empty remote path", L"", 0, 0, ResultWriteError, 0},
        {"root", L"\\", 0, 0, ResultWriteError, 0},
        {"depth 1", L"\\Pixel", 0, 0, ResultWriteError, 0},
        {"depth 2", L"\\Pixel\\up.bin", 0, 0, ResultWriteError, 0},
        {"depth 2 with trailing backslash", L"\\Pixel\\DCIM\\", 0, 0, ResultWriteError, 0},
        {"resume", RemotePath, CopyResume, 0, ResultNotSupported, 0},
        {"resume before the depth rule", L"\\Pixel", CopyResume | CopyOverwrite, 0, ResultNotSupported, 0},
        {"local file missing", RemotePath, 0, 1, ResultNotFound, 1},
        {"local path of 2044 characters", RemotePath, 0, 2, ResultNotFound, 1},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::wstring base = VTestScratchDir();
        std::wstring local = JoinPath(base, L"local.bin");
        if (c.localState == 0) REQUIRE(WriteBytes(local, "content"));
        if (c.localState == 2) {
            local = MakeLongPath(base, 2044, L"local.bin");
            REQUIRE(!local.empty());
            // The file is there, reached through the long form.
            REQUIRE(WriteBytes(Prefixed(local), "content"));
        }
        PutPhone phone;
        TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServePut, &phone));
        REQUIRE(tp != NULL);
        int result = host.FsPutFileW((WCHAR*)local.c_str(), (WCHAR*)c.remote, c.flags);
        int accepted = TestPhoneAccepted(tp);
        TestPhoneFinish(tp);

        CHECK_EQ(result, c.expected);
        CHECK_EQ(accepted, 0);
        std::vector<HostCall> progress = HostCallsOf(HostCallProgress);
        CHECK_EQ(progress.size(), (size_t)c.expectProgress);
        HostUnload(&host);
    }
}

TEST(UploadLocalFileChangesWhileSent) {
    struct Case {
        const char* name;
        void (*change)(PutPhone* phone);
        int expected;
    } cases[] = {
        {"file shrinks", ShrinkLocalFile, ResultReadError},
        {"file grows", GrowLocalFile, ResultOk},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::string content = PatternBytes(1024 * 1024 + 5, 14);
        std::wstring local = LocalFile(content, LocalTimeMs);
        REQUIRE(!local.empty());
        PutPhone phone;
        phone.afterHeader = c.change;
        phone.localPath = local;
        TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServePut, &phone));
        REQUIRE(tp != NULL);
        int result = host.FsPutFileW((WCHAR*)local.c_str(), (WCHAR*)RemotePath, 0);
        std::vector<TestPhoneRecord> records = TestPhoneFinish(tp);

        CHECK_EQ(result, c.expected);
        CHECK_EQ(phone.size, content.size());
        REQUIRE(records.size() == 1);
        std::string header = PutHeader(RemotePhonePath, 0, content.size(), LocalTimeMs);
        if (c.expected == ResultOk) {
            // Only the announced size goes out.
            CHECK(phone.contentComplete);
            CHECK(RequestBytes(records[0]) == header + content);
        } else {
            CHECK(!phone.contentComplete);
            CHECK(RequestBytes(records[0]) == header + content.substr(0, content.size() / 2));
        }
        HostUnload(&host);
    }
}

TEST(UploadMoveDeletesTheLocalFile) {
    struct Case {
        const char* name;
        int locked;  // held open by the test without delete sharing
        size_t pathLength;  // 0: a short path
    } cases[] = {
        {"local file deleted", 0, 0},
        {"locked local file stays, still ok", 1, 0},
        // The folder's trailing dot survives only in the long form; the plain
        // form names another folder.
        {"long local path deleted through the long form", 0, 300},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::wstring base = VTestScratchDir();
        std::wstring local = JoinPath(base, L"local.bin");
        if (c.pathLength) {
            std::wstring dotted = MakeLongPath(base, c.pathLength - 10, L"d.");
            REQUIRE(!dotted.empty());
            REQUIRE(CreateDirectoryW(Prefixed(dotted).c_str(), NULL));
            local = dotted + L"\\local.bin";
        }
        REQUIRE(local.size() == (c.pathLength ? c.pathLength : local.size()));
        std::wstring reach = c.pathLength ? Prefixed(local) : local;
        std::string content = PatternBytes(70000, 15);
        REQUIRE(WriteBytes(reach, content));
        HANDLE lock = INVALID_HANDLE_VALUE;
        if (c.locked) {
            lock = CreateFileW(reach.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0,
                               NULL);
            REQUIRE(lock != INVALID_HANDLE_VALUE);
        }
        PutPhone phone;
        TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServePut, &phone));
        REQUIRE(tp != NULL);
        int result = host.FsPutFileW((WCHAR*)local.c_str(), (WCHAR*)RemotePath, CopyMove);
        TestPhoneFinish(tp);
        if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);

        CHECK_EQ(result, ResultOk);
        CHECK(phone.content == content);
        CHECK_EQ(PathExists(reach), c.locked);
        HostUnload(&host);
    }
}

TEST(UploadCancel) {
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
        // Far more than the socket buffers hold, so that the sender waits
        // while the phone pauses.
        std::string content = PatternBytes(24 * 1024 * 1024, 16);
        std::wstring local = LocalFile(content, LocalTimeMs);
        REQUIRE(!local.empty());
        PutPhone phone;
        phone.pauseAfter = 1024 * 1024;
        phone.pauseMs = 400;
        HostCancelProgressAtCall(c.cancelAtCall);
        TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServePut, &phone));
        REQUIRE(tp != NULL);
        int result = host.FsPutFileW((WCHAR*)local.c_str(), (WCHAR*)RemotePath, CopyMove);
        int accepted = TestPhoneAccepted(tp);
        TestPhoneFinish(tp);

        CHECK_EQ(result, ResultAborted);
        CHECK_EQ(accepted, c.expectContact);
        CHECK(!phone.contentComplete);
        CHECK(PathExists(local));
        CHECK_EQ(HostCallsOf(HostCallProgress).size(), (size_t)c.cancelAtCall);
        HostUnload(&host);
    }
}

TEST(UploadLongLocalPaths) {
    struct Case {
        const char* name;
        size_t length;
        int dotDot;  // through "x\..": only the plain form resolves it
        int prefixedByHost;
        int expected;
        int expectContact;
    } cases[] = {
        {"239 characters, used as given", 239, 1, 0, ResultOk, 1},
        {"240 characters, prefixed", 240, 1, 0, ResultNotFound, 0},
        {"300 characters", 300, 0, 0, ResultOk, 1},
        {"300 characters, already in the long form", 300, 0, 1, ResultOk, 1},
        {"2043 characters, the longest that fits", 2043, 0, 0, ResultOk, 1},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::wstring base = VTestScratchDir();
        std::wstring local, reach;
        if (c.dotDot) {
            REQUIRE(CreateDirectoryW(JoinPath(base, L"x").c_str(), NULL));
            std::wstring inner = MakeLongPath(base, c.length - 5, L"f.bin");
            REQUIRE(!inner.empty());
            local = base + L"\\x\\.." + inner.substr(base.size());
            reach = inner;
        } else if (c.prefixedByHost) {
            std::wstring plain = MakeLongPath(base, c.length - 4, L"f.bin");
            REQUIRE(!plain.empty());
            local = Prefixed(plain);
            reach = local;
        } else {
            local = MakeLongPath(base, c.length, L"f.bin");
            REQUIRE(!local.empty());
            reach = Prefixed(local);
        }
        REQUIRE(local.size() == c.length);
        std::string content = "long path content";
        REQUIRE(WriteBytes(reach, content));
        PutPhone phone;
        TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServePut, &phone));
        REQUIRE(tp != NULL);
        int result = host.FsPutFileW((WCHAR*)local.c_str(), (WCHAR*)RemotePath, 0);
        int accepted = TestPhoneAccepted(tp);
        TestPhoneFinish(tp);

        CHECK_EQ(result, c.expected);
        CHECK_EQ(accepted, c.expectContact);
        if (c.expected == ResultOk) CHECK(phone.content == content);
        HostUnload(&host);
    }
}

TEST(UploadSourcesWindowsCannotHoldAreRefusedBeforeAnything) {
    // Without CopyMove and with a phone that refuses every put, an upload that
    // went on would only read: a device is never written or deleted here.
    // The refusal shows as its result, no connection and no progress.
    struct Case {
        const wchar_t* name;
        int refused;
    } cases[] = {
        {L"nul", 1}, {L"NUL.txt", 1}, {L"a.txt:x", 1}, {L"nul.", 1},   {L"nul .x", 1}, {L"why?", 1},
        {L"name.", 1}, {L"name ", 1}, {L"nulx", 0},
    };
    for (const Case& c : cases) {
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::wstring local = JoinPath(VTestScratchDir(), c.name);
        if (!c.refused) REQUIRE(WriteBytes(local, "content"));
        PutPhone phone;
        phone.firstStatus = StatusNotFound;
        TestPhone* tp = TestPhoneStart(PhoneScript(PhoneAddress, ServePut, &phone));
        REQUIRE(tp != NULL);
        int result = host.FsPutFileW((WCHAR*)local.c_str(), (WCHAR*)RemotePath, 0);
        int accepted = TestPhoneAccepted(tp);
        TestPhoneFinish(tp);
        size_t progress = HostCallsOf(HostCallProgress).size();
        int ok = c.refused ? result == ResultNotFound && accepted == 0 && progress == 0
                           : result == ResultWriteError && accepted == 1;
        if (!ok) {
            VTestFail(__FILE__, __LINE__, "upload source");
            printf("    [%ls]: result %d, %d connections, %u progress reports\n", c.name, result, accepted,
                   (unsigned)progress);
        }
        HostUnload(&host);
    }
}
