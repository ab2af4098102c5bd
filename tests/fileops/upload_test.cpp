// FsPutFileW through the DLL, against the scripted test phone and real files.
#include "connection/protocol.h"
#include "fileops_support.h"
#include "transfer_tables.h"
#include "vtest.h"

static const char* const PhoneAddress = "127.0.5.2";
static const wchar_t* const RemotePath = L"\\Pixel\\DCIM\\up.bin";
static const char* const RemotePhonePath = "/DCIM/up.bin";
// The 456 ms at the end make a time cut to whole seconds show up in the announcement.
static const uint64_t LocalTimeMs = 1690000000456ULL;

// The phone side of a put request: read the announcement, consent (or not),
// take the content, confirm (or not).
struct PutPhone {
    // 0 consents to the upload. With any other value ServePut sends the status and returns without
    // reading content.
    int firstStatus = 0;
    int finalStatus = 0;
    // Takes the whole content, then returns without sending a final status.
    int closeBeforeFinal = 0;
    std::string message = "refused";
    // Runs on the phone's side once the announcement is read and before the first status is sent,
    // so a test can change the local file between the two.
    void (*afterHeader)(PutPhone* phone) = NULL;
    std::wstring localPath;  // for afterHeader
    size_t pauseAfter = 0;   // stop reading for pauseMs once this much content arrived
    DWORD pauseMs = 0;
    // Seen by the phone (the whole request is in its record as well).
    uint64_t size = 0;
    // Holds what has arrived so far, also when the sender stops early; contentComplete tells the
    // two outcomes apart.
    std::string content;
    int contentComplete = 0;
};

// Plays one put request on an accepted connection; context is the PutPhone of the test. The fields
// are read in the order that PutHeader writes them. A failed read returns at once, which leaves
// contentComplete at 0.
static void ServePut(SOCKET s, void* context) {
    PutPhone* p = (PutPhone*)context;
    unsigned char code = 0, overwrite = 0;
    std::string path;
    uint64_t time = 0;
    if (!TestPhoneRecvRequest(s, &code, &path) || !TestPhoneRecvByte(s, &overwrite) ||
        !TestPhoneRecvU64(s, &p->size) || !TestPhoneRecvU64(s, &time)) {
        return;
    }
    if (p->afterHeader) p->afterHeader(p);
    // The refusal status is still sent before the return, so the sender gets an answer and not
    // just a closed connection.
    if (!TestPhoneSendStatus(s, p->firstStatus, p->message) || p->firstStatus != 0) return;
    int paused = 0;
    // An announced size of 0 skips the loop, so an empty file counts as complete without a single
    // content byte.
    while (p->content.size() < p->size) {
        // Checked between pieces only, and paused lets it happen once. With pauseAfter at 1 MiB
        // the pause comes after 16 pieces of 65536 bytes.
        if (p->pauseMs > 0 && !paused && p->content.size() >= p->pauseAfter) {
            Sleep(p->pauseMs);
            paused = 1;
        }
        uint64_t left = p->size - p->content.size();
        // Never asks for more than was announced: 3 MiB + 777 bytes is read as 48 full pieces and
        // one of 777. Asking for a full last piece would wait for bytes that never come.
        int piece = left > 65536 ? 65536 : (int)left;
        char buffer[65536];
        if (!TestPhoneRecvAll(s, buffer, piece)) return;
        p->content.append(buffer, piece);
    }
    // Set before the early close, so a test can tell a lost confirmation from lost content.
    p->contentComplete = 1;
    if (p->closeBeforeFinal) return;
    TestPhoneSendStatus(s, p->finalStatus, p->message);
}

// Cuts the local file to half of the announced size. All three share modes are given so that the
// open can succeed while the uploader still has the file open.
static void ShrinkLocalFile(PutPhone* p) {
    HANDLE file = CreateFileW(p->localPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    // The announced 1048581 bytes give a new length of 524290, the odd byte being dropped. The
    // offset goes through a LONG with no high part, so this suits only files whose half stays
    // below 2 GiB.
    SetFilePointer(file, (LONG)(p->size / 2), NULL, FILE_BEGIN);
    SetEndOfFile(file);
    CloseHandle(file);
}

// Lengthens the file after its size was announced. Opened with FILE_APPEND_DATA alone, the handle
// writes at the end of the file, so the announced content itself stays as it was.
static void GrowLocalFile(PutPhone* p) {
    HANDLE file = CreateFileW(p->localPath.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              NULL, OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    std::string more = PatternBytes(100000, 99);
    DWORD written = 0;
    WriteFile(file, more.data(), (DWORD)more.size(), &written, NULL);
    CloseHandle(file);
}

// The bytes an announcement must consist of: request code 3, path, overwrite byte, size, time.
// Tests compare it with the recorded request, so a change of the wire order has to be made here
// and in ServePut alike.
static std::string PutHeader(const char* phonePath, int overwrite, uint64_t size, uint64_t time) {
    return std::string("\x03", 1) + WireString(phonePath) + std::string(1, (char)overwrite) + WireU64(size) +
           WireU64(time);
}

// One upload of local to remote against the test phone.
static PhoneRun RunPut(TestHost* host, const TestPhoneScript& script, const std::wstring& local, const wchar_t* remote,
                       int flags) {
    // FsPutFileW takes non-const strings, hence the casts. The call runs inside RunWithPhone,
    // which collects its result and the phone's records.
    return RunWithPhone(script, [&] { return host->FsPutFileW((WCHAR*)local.c_str(), (WCHAR*)remote, flags); });
}

// For tests that need no changes to the script; UploadPhoneAnswers builds its own to alter the
// pairing code. The phone must outlive the run, as ServePut writes into it.
static PhoneRun RunPut(TestHost* host, PutPhone* phone, const std::wstring& local, const wchar_t* remote, int flags) {
    return RunPut(host, PhoneScript(PhoneAddress, ServePut, phone), local, remote, flags);
}

// An upload case: a host that knows the phone and a local file in a fresh
// scratch folder that holds content.
struct UploadCase {
    TestHost host;
    std::string content;
    std::wstring local;
};

// Loads the host with the callbacks in which and writes content into a
// local file with the write time fileTime. 1 on success.
static int StartUploadCase(UploadCase* u, const std::string& content,
                           uint64_t fileTime = FileTimeOfWireTime(LocalTimeMs), int which = HostWithAll) {
    if (!LoadHostWithPhone(&u->host, PhoneAddress, which)) return 0;
    u->content = content;
    u->local = JoinPath(VTestScratchDir(), L"local.bin");
    // The time is set last, because writing the content would move it to the present.
    return WriteBytes(u->local, content) && SetWriteTime(u->local, fileTime);
}

TEST(UploadSendsAnnouncementAndContent) {
    UploadCase u;
    REQUIRE(StartUploadCase(&u, PatternBytes(3 * 1024 * 1024 + 777, 11)));
    // The odd 777 bytes make the last piece a partial one, so an upload that rounds to whole
    // blocks fails here.
    PutPhone phone;
    PhoneRun run = RunPut(&u.host, &phone, u.local, RemotePath, 0);

    CHECK_EQ(run.result, ResultOk);
    // Stops the test when there is not exactly one connection, since records[0] is read below.
    REQUIRE(run.records.size() == 1);
    // Exactly the announcement and the content, nothing after.
    std::string header = PutHeader(RemotePhonePath, 0, u.content.size(), LocalTimeMs);
    std::string sent = RequestBytes(run.records[0]);
    CHECK_EQ(sent.size(), header.size() + u.content.size());
    CHECK(sent.compare(0, header.size(), header) == 0);
    // Together with the length and the header prefix this pins the whole request. Comparing hashes
    // keeps a failure message short where the content is 3 MiB.
    CHECK_STR(Sha256Hex(phone.content).c_str(), Sha256Hex(u.content).c_str());
    CHECK(PathExists(u.local));
    std::vector<HostCall> progress = HostCallsOf(HostCallProgress);
    // At least two reports are needed for the first and the last to be separate calls.
    REQUIRE(progress.size() >= 2);
    CHECK_EQ(progress.front().value, 0);
    CHECK_EQ(progress.back().value, 100);
    for (const HostCall& call : progress) {
        CHECK_WSTR(call.first.c_str(), u.local.c_str());
        CHECK_WSTR(call.second.c_str(), RemotePath);
    }
    HostUnload(&u.host);
}

TEST(UploadAnnouncement) {
    struct Case {
        const char* name;
        // Counted in units of 100 ns, 10000 to the millisecond: 19999 units after 1970 are
        // announced as 1, and the row before 1970 lies 864000000000 units, one day, earlier.
        uint64_t fileTime;
        int flags;
        size_t size;
        uint64_t expectTime;
        int expectOverwrite;
        int which = HostWithAll;  // callbacks the host gives
    } cases[] = {
        {"overwrite byte 0 and the time in ms", FileTimeOfWireTime(LocalTimeMs), 0, 10, LocalTimeMs, 0},
        {"overwrite byte 1", FileTimeOfWireTime(LocalTimeMs), CopyOverwrite, 10, LocalTimeMs, 1},
        {"exactly 1970 gives 0", FileTimeOfWireTime(0), 0, 10, 0, 0},
        {"before 1970 gives 0", FileTimeOfWireTime(0) - 864000000000ULL, 0, 10, 0, 0},
        {"first millisecond after 1970", FileTimeOfWireTime(0) + 10000, 0, 10, 1, 0},
        {"part of a millisecond is dropped", FileTimeOfWireTime(0) + 19999, 0, 10, 1, 0},
        {"empty file", FileTimeOfWireTime(LocalTimeMs), 0, 0, LocalTimeMs, 0},
        {"host without a progress callback", FileTimeOfWireTime(LocalTimeMs), 0, 300000, LocalTimeMs, 0,
         HostWithLog | HostWithRequest},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        UploadCase u;
        REQUIRE(StartUploadCase(&u, PatternBytes(c.size, 12), c.fileTime, c.which));
        PutPhone phone;
        PhoneRun run = RunPut(&u.host, &phone, u.local, RemotePath, c.flags);

        CHECK_EQ(run.result, ResultOk);
        REQUIRE(run.records.size() == 1);
        std::string header = PutHeader(RemotePhonePath, c.expectOverwrite, c.size, c.expectTime);
        // Compared as a whole, so a wrong byte in any field fails, and so does a byte too many
        // after the content.
        CHECK(RequestBytes(run.records[0]) == header + u.content);
        // With no content there is nothing to report in between, so the list must be exactly these
        // two.
        if (c.size == 0) CHECK(ProgressPercents() == std::vector<int>({0, 100}));
        HostUnload(&u.host);
    }
}

TEST(UploadPhoneAnswers) {
    struct Case {
        const char* name;
        int firstStatus;
        int finalStatus;
        int closeBeforeFinal;
        // The pairing code the phone expects. A value other than TestPhoneKey makes the pairing
        // fail, and ServePut's statuses then play no part.
        const char* phoneKey;
        int expected;
        // Whether the content follows the announcement: 1 for the rows where the first status
        // consents and the failure comes later.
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
        UploadCase u;
        REQUIRE(StartUploadCase(&u, PatternBytes(5000, 13)));
        PutPhone phone;
        phone.firstStatus = c.firstStatus;
        phone.finalStatus = c.finalStatus;
        phone.closeBeforeFinal = c.closeBeforeFinal;
        TestPhoneScript script = PhoneScript(PhoneAddress, ServePut, &phone);
        script.behaviours[0].pairingCode = c.phoneKey;
        // Sent as a move, so that the check for the local file below means something: a plain copy
        // would keep it in any case.
        PhoneRun run = RunPut(&u.host, script, u.local, RemotePath, CopyMove);

        CHECK_EQ(run.result, c.expected);
        REQUIRE(run.records.size() == 1);
        std::string header = PutHeader(RemotePhonePath, 0, u.content.size(), LocalTimeMs);
        // With the wrong code there is no request to compare, so the row checks only that the
        // phone sent its verdict.
        if (strcmp(c.phoneKey, TestPhoneKey) != 0) {
            CHECK_EQ(run.records[0].verdictSent, 1);
        } else {
            // Refused at the first status: nothing beyond the announcement.
            CHECK(RequestBytes(run.records[0]) == (c.expectContent ? header + u.content : header));
        }
        // A failed move keeps the local file.
        CHECK(PathExists(u.local));
        std::vector<int> percents = ProgressPercents();
        // Progress must have started, but 100 would tell the user that a failed upload was
        // finished.
        CHECK(!percents.empty() && percents.back() != 100);
        HostUnload(&u.host);
    }
}

TEST(UploadRefusedBeforeContact) {
    struct Case {
        const char* name;
        const wchar_t* remote;
        int flags;
        int localState;  // 0 present, 1 missing, 2 path too long for the prefixed form
        int expected;
        // Number of progress calls. The rows refused for their remote path or flags expect none,
        // the ones that fail on the local file expect one, which fixes the order of these checks.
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
        // Present for the rows about remote path and flags, so that a missing source cannot be
        // what refuses them.
        if (c.localState == 0) REQUIRE(WriteBytes(local, "content"));
        if (c.localState == 2) {
            // One character more than the 2043 that UploadLongLocalPaths sends successfully. With
            // the 4 characters of the prefix it comes to 2048.
            local = MakeLongPath(base, 2044, L"local.bin");
            REQUIRE(!local.empty());
            // The file is there, reached through the long form.
            REQUIRE(WriteBytes(Prefixed(local), "content"));
        }
        PutPhone phone;
        PhoneRun run = RunPut(&host, &phone, local, c.remote, c.flags);

        CHECK_EQ(run.result, c.expected);
        // Being refused is not enough: the phone must not have seen a connection at all.
        CHECK_EQ(run.accepted, 0);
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
        UploadCase u;
        REQUIRE(StartUploadCase(&u, PatternBytes(1024 * 1024 + 5, 14)));
        PutPhone phone;
        // Called between announcement and consent, so the size is already fixed when the file
        // changes.
        phone.afterHeader = c.change;
        phone.localPath = u.local;
        PhoneRun run = RunPut(&u.host, &phone, u.local, RemotePath, 0);

        CHECK_EQ(run.result, c.expected);
        // The announcement holds the size from before the change, in both rows.
        CHECK_EQ(phone.size, u.content.size());
        REQUIRE(run.records.size() == 1);
        std::string header = PutHeader(RemotePhonePath, 0, u.content.size(), LocalTimeMs);
        if (c.expected == ResultOk) {
            // Only the announced size goes out.
            CHECK(phone.contentComplete);
            CHECK(RequestBytes(run.records[0]) == header + u.content);
        } else {
            CHECK(!phone.contentComplete);
            // Halved with the same rounding as in ShrinkLocalFile: of 1048581 bytes the first
            // 524290 arrive, then the upload ends without padding the rest.
            CHECK(RequestBytes(run.records[0]) == header + u.content.substr(0, u.content.size() / 2));
        }
        HostUnload(&u.host);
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
        // form names another folder, whose file stays.
        {"long local path deleted through the long form", 0, 300},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::wstring base = VTestScratchDir();
        LongLocalPath path;
        path.given = JoinPath(base, L"local.bin");
        // For a short path both forms name the same file, so other stays empty and the checks on
        // it are skipped.
        path.meant = path.given;
        if (c.pathLength) REQUIRE(MakeLongLocalPath(base, c.pathLength, LongPathDottedFolder, L"local.bin", &path));
        std::string content = PatternBytes(70000, 15);
        REQUIRE(WriteBytes(path.meant, content));
        // A decoy under the plain form. Deleting through that form would remove this file and
        // leave the real one.
        if (!path.other.empty()) REQUIRE(WriteBytes(path.other, "the other file"));
        HANDLE lock = INVALID_HANDLE_VALUE;
        if (c.locked) {
            // Reading stays possible, but without FILE_SHARE_DELETE the file cannot be deleted
            // while this handle is open. It therefore has to stay open during the whole run.
            lock = CreateFileW(path.meant.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                               OPEN_EXISTING, 0, NULL);
            REQUIRE(lock != INVALID_HANDLE_VALUE);
        }
        PutPhone phone;
        PhoneRun run = RunPut(&host, &phone, path.given, RemotePath, CopyMove);
        if (lock != INVALID_HANDLE_VALUE) CloseHandle(lock);

        CHECK_EQ(run.result, ResultOk);
        CHECK(phone.content == content);
        // Reads as "exists exactly when locked": gone in the unlocked rows, kept in the locked
        // one.
        CHECK_EQ(PathExists(path.meant), c.locked);
        if (!path.other.empty()) CHECK(PathExists(path.other));
        HostUnload(&host);
    }
}

TEST(UploadCancel) {
    for (const CancelCase& c : TransferCancels) {
        printf("  case: %s\n", c.name);
        UploadCase u;
        // Far more than the socket buffers hold, so that the sender waits
        // while the phone pauses.
        REQUIRE(StartUploadCase(&u, c.emptyFile ? std::string() : PatternBytes(24 * 1024 * 1024, 16)));
        PutPhone phone;
        // The pause stalls the sender in mid-file, which gives the second progress call a moment
        // to come before the end. An empty file never reaches it.
        phone.pauseAfter = 1024 * 1024;
        phone.pauseMs = 400;
        // Has to be set before the run, because the first progress call can already be the one
        // that cancels.
        HostCancelProgressAtCall(c.cancelAtCall);
        PhoneRun run = RunPut(&u.host, &phone, u.local, RemotePath, CopyMove);

        CHECK_EQ(run.result, c.expected);
        CHECK_EQ(run.accepted, c.expectContact);
        // A cancelled move keeps the local file; a finished one deletes it.
        CHECK_EQ(phone.contentComplete, c.expected == ResultOk);
        CHECK_EQ(PathExists(u.local), c.expected != ResultOk);
        // The cancelling call must be the last, so the number of reports equals its position: 1
        // for a cancel at 0 %, 2 for the others.
        CHECK_EQ(ProgressPercents().size(), (size_t)c.cancelAtCall);
        HostUnload(&u.host);
    }
}

TEST(UploadLongLocalPaths) {
    // 239 and 240 sit on both sides of the limit for the prefixed form. Through ".." the step
    // shows as success against not found; with the dotted folder both succeed but read different
    // files.
    const LongPathCase cases[] = {
        {"239 characters, used as given", 239, LongPathThroughDotDot, ResultOk, 1},
        {"240 characters, prefixed", 240, LongPathThroughDotDot, ResultNotFound, 0},
        {"239 characters, folder ending in a dot", 239, LongPathDottedFolder, ResultOk, 1},
        {"240 characters, folder ending in a dot", 240, LongPathDottedFolder, ResultOk, 1},
        {"300 characters", 300, LongPathPlain, ResultOk, 1},
        {"300 characters, already in the long form", 300, LongPathGivenPrefixed, ResultOk, 1},
        {"2043 characters, the longest that fits", 2043, LongPathPlain, ResultOk, 1},
    };
    for (const LongPathCase& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        LongLocalPath path;
        REQUIRE(MakeLongLocalPath(VTestScratchDir(), c.length, c.shape, L"f.bin", &path));
        // Another content where the other form points, so that what the
        // phone gets tells which file was read.
        const std::string content = "long path content";
        // Empty for ".." at 240 characters. Only the decoy exists then, so an upload that fell
        // back to the plain form would succeed and fail the row.
        if (!path.meant.empty()) REQUIRE(WriteBytes(path.meant, content));
        if (!path.other.empty()) REQUIRE(WriteBytes(path.other, "the other file"));
        PutPhone phone;
        PhoneRun run = RunPut(&host, &phone, path.given, RemotePath, 0);

        CHECK_EQ(run.result, c.expected);
        CHECK_EQ(run.accepted, c.expectContact);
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
        // 1 when the name must be turned down before any contact; 0 for a look-alike that must get
        // as far as the phone.
        int refused;
    } cases[] = {
        {L"nul", 1}, {L"NUL.txt", 1}, {L"a.txt:x", 1}, {L"nul.", 1},   {L"nul .x", 1}, {L"why?", 1},
        {L"name.", 1}, {L"name ", 1}, {L"nulx", 0},
    };
    for (const Case& c : cases) {
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        std::wstring local = JoinPath(VTestScratchDir(), c.name);
        // Refused names get no file, since creating one could open a device or make a file under
        // another name.
        if (!c.refused) REQUIRE(WriteBytes(local, "content"));
        PutPhone phone;
        // Turns the accepted name into ResultWriteError with one connection, a result that a local
        // refusal, ResultNotFound, cannot be mistaken for.
        phone.firstStatus = StatusNotFound;
        PhoneRun run = RunPut(&host, &phone, local, RemotePath, 0);
        size_t progress = HostCallsOf(HostCallProgress).size();
        int ok = c.refused ? run.result == ResultNotFound && run.accepted == 0 && progress == 0
                           : run.result == ResultWriteError && run.accepted == 1;
        if (!ok) {
            VTestFail(__FILE__, __LINE__, "upload source");
            printf("    [%ls]: result %d, %d connections, %u progress reports\n", c.name, run.result, run.accepted,
                   (unsigned)progress);
        }
        HostUnload(&host);
    }
}
