// FsDeleteFileW, FsRemoveDirW, FsMkDirW and FsRenMovFileW through the DLL,
// against the scripted test phone.
#include "fileops_support.h"
#include "vtest.h"

// A loopback address, so the exchange between the DLL and the test phone stays on this machine.
static const char* const PhoneAddress = "127.0.5.3";

// The phone side of one command: read the request, answer with a status.
struct CommandPhone {
    int status = 0;
    // The request is still read in full, so it can be compared afterwards; only the answer is left
    // out, and status goes unused.
    int closeWithoutStatus = 0;
    int reset = 0;  // reset the connection right after the handshake
    HANDLE resetDone = NULL;  // with reset: set once the reset is made
};

// Plays the phone for one connection, steered by the CommandPhone in context. That object is a
// local of the test and has to outlive the run. A request that cannot be read completely gets no
// answer.
static void ServeCommand(SOCKET s, void* context) {
    CommandPhone* p = (CommandPhone*)context;
    if (p->reset) {
        ResetConnection(s);
        // Signalled only after the socket is closed, because WaitForPhoneReset takes the event to
        // mean that the reset has been made.
        if (p->resetDone != NULL) SetEvent(p->resetDone);
        return;
    }
    unsigned char code = 0, overwrite = 0;
    std::string path, newPath;
    if (!TestPhoneRecvRequest(s, &code, &path)) return;
    // Codes 6 (move) and 7 (copy) carry a second path and an overwrite byte after the first path.
    // Leaving them unread would cut the request short.
    if (code == 6 || code == 7) {
        if (!TestPhoneRecvString(s, &newPath) || !TestPhoneRecvByte(s, &overwrite)) return;
    }
    if (p->closeWithoutStatus) return;
    TestPhoneSendStatus(s, p->status, "phone says no");
}

static std::string SimpleBytes(int code, const char* phonePath) {
    return std::string(1, (char)code) + WireString(phonePath);
}

// Lays the fields out in the order ServeCommand reads them: code, old path, new path, overwrite
// byte.
static std::string MoveBytes(int code, const char* from, const char* to, int overwrite) {
    return std::string(1, (char)code) + WireString(from) + WireString(to) + std::string(1, (char)overwrite);
}

enum CommandKind { CommandDelete, CommandRemoveDir, CommandMakeDir, CommandRename };

// Lets the case tables pick a command by value. newPath, move and overwrite matter only for a
// rename, whose result is one of the Result codes; the other three commands are expected to give 1
// for success and 0 for failure.
static int RunCommand(TestHost* host, CommandKind kind, const wchar_t* path, const wchar_t* newPath, int move,
                      int overwrite) {
    switch (kind) {
    case CommandDelete: return host->FsDeleteFileW((WCHAR*)path);
    case CommandRemoveDir: return host->FsRemoveDirW((WCHAR*)path);
    case CommandMakeDir: return host->FsMkDirW((WCHAR*)path);
    case CommandRename: return host->FsRenMovFileW((WCHAR*)path, (WCHAR*)newPath, move, overwrite, NULL);
    }
    return -100;
}

// Paths that do not reach below a top-level folder of the phone must be refused, for a rename on
// either side. Extra backslashes add no depth: the case with doubled separators around Pixel and
// New still counts as two levels.
TEST(CommandsRefuseShallowPaths) {
    struct Case {
        CommandKind kind;
        const wchar_t* path;
        const wchar_t* newPath;
        int expected;
    } cases[] = {
        {CommandDelete, L"", NULL, 0},
        {CommandDelete, L"\\", NULL, 0},
        {CommandDelete, L"\\Pixel", NULL, 0},
        {CommandDelete, L"\\Pixel\\DCIM", NULL, 0},
        {CommandRemoveDir, L"\\Pixel\\DCIM\\", NULL, 0},
        {CommandRemoveDir, L"\\Pixel", NULL, 0},
        {CommandMakeDir, L"\\Pixel\\DCIM", NULL, 0},
        {CommandMakeDir, L"\\\\Pixel\\\\New\\\\", NULL, 0},
        {CommandRename, L"\\Pixel\\DCIM", L"\\Pixel\\DCIM\\x", ResultNotSupported},
        {CommandRename, L"\\Pixel\\DCIM\\x", L"\\Pixel\\x", ResultNotSupported},
        {CommandRename, L"\\Pixel\\DCIM\\x", L"", ResultNotSupported},
        {CommandRename, L"", L"\\Pixel\\DCIM\\x", ResultNotSupported},
    };
    for (const Case& c : cases) {
        printf("  case: %d %ls -> %ls\n", (int)c.kind, c.path, c.newPath ? c.newPath : L"");
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        CommandPhone phone;
        PhoneRun run = RunWithPhone(PhoneScript(PhoneAddress, ServeCommand, &phone),
                                    [&] { return RunCommand(&host, c.kind, c.path, c.newPath, 1, 0); });
        CHECK_EQ(run.result, c.expected);
        // The phone is listening at the remembered address, so zero connections shows that the
        // refusal came before any contact, not from a failed connect.
        CHECK_EQ(run.accepted, 0);
        CHECK(HostCalls().empty());
        HostUnload(&host);
    }
}

// A start notice (0) for operation 8 on the root, an empty path or a phone's top level blocks
// deletes until the end notice (1) arrives. The command's own path is deep enough in each case, so
// only the notices decide the outcome.
TEST(DeleteGuardFollowsTheNotices) {
    struct Notice {
        const wchar_t* path;
        int startOrEnd;
        int operation;
    };
    struct Case {
        const char* name;
        std::vector<Notice> notices;
        CommandKind kind;
        // Serves as both the result and the number of connections recorded: a blocked command
        // returns 0 and leaves no record, an allowed one returns 1 and leaves one.
        int expected;
    } cases[] = {
        {"delete from the root", {{L"\\", 0, 8}}, CommandDelete, 0},
        {"folder delete from a phone's top level", {{L"\\Pixel", 0, 8}}, CommandRemoveDir, 0},
        {"delete from an empty path", {{L"", 0, 8}}, CommandDelete, 0},
        {"after the end notice", {{L"\\", 0, 8}, {L"\\", 1, 8}}, CommandDelete, 1},
        {"delete deeper down", {{L"\\Pixel\\DCIM", 0, 8}}, CommandRemoveDir, 1},
        {"a move notice is not a delete", {{L"\\", 0, 2}}, CommandDelete, 1},
        {"making a folder ignores the guard", {{L"\\", 0, 8}}, CommandMakeDir, 1},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        for (const Notice& n : c.notices) host.FsStatusInfoW((WCHAR*)n.path, n.startOrEnd, n.operation);
        CommandPhone phone;
        PhoneRun run = RunWithPhone(PhoneScript(PhoneAddress, ServeCommand, &phone),
                                    [&] { return RunCommand(&host, c.kind, L"\\Pixel\\DCIM\\x", NULL, 0, 0); });
        CHECK_EQ(run.result, c.expected);
        CHECK_EQ(run.records.size(), (size_t)c.expected);
        if (c.expected == 1 && run.records.size() == 1) {
            // The phone name is dropped and the separators turned round, so \Pixel\DCIM\x travels
            // as /DCIM/x. Deleting a file and removing a folder share code 4; making a folder uses
            // 5.
            CHECK(RequestBytes(run.records[0]) == SimpleBytes(c.kind == CommandMakeDir ? 5 : 4, "/DCIM/x"));
        }
        HostUnload(&host);
    }
}

// The move flag selects code 6 or 7, and a nonzero overwrite is sent as 1, as the case passing 7
// shows. Phone names are matched without regard to case, and two different phones are refused.
TEST(RenameMoveAndCopyWithinOnePhone) {
    struct Case {
        const char* name;
        const wchar_t* oldPath;
        const wchar_t* newPath;
        int move;
        int overwrite;
        // Nonzero sends a start notice for the root with operation 6 before the command. That
        // blocks a move but lets a copy through.
        int moveGuard;
        int expected;
        std::string request;  // empty: the phone is not contacted
    } cases[] = {
        {"rename", L"\\Pixel\\DCIM\\a.jpg", L"\\Pixel\\DCIM\\b.jpg", 1, 0, 0, ResultOk,
         MoveBytes(6, "/DCIM/a.jpg", "/DCIM/b.jpg", 0)},
        {"move with overwrite", L"\\Pixel\\DCIM\\a.jpg", L"\\Pixel\\Music\\a.jpg", 1, 1, 0, ResultOk,
         MoveBytes(6, "/DCIM/a.jpg", "/Music/a.jpg", 1)},
        {"copy", L"\\Pixel\\DCIM\\a.jpg", L"\\Pixel\\DCIM\\c.jpg", 0, 0, 0, ResultOk,
         MoveBytes(7, "/DCIM/a.jpg", "/DCIM/c.jpg", 0)},
        {"copy under the move guard", L"\\Pixel\\DCIM\\a.jpg", L"\\Pixel\\DCIM\\c.jpg", 0, 7, 1, ResultOk,
         MoveBytes(7, "/DCIM/a.jpg", "/DCIM/c.jpg", 1)},
        {"phone names differ only in case", L"\\Pixel\\DCIM\\a.jpg", L"\\PIXEL\\DCIM\\d.jpg", 1, 0, 0, ResultOk,
         MoveBytes(6, "/DCIM/a.jpg", "/DCIM/d.jpg", 0)},
        {"move under the move guard", L"\\Pixel\\DCIM\\a.jpg", L"\\Pixel\\DCIM\\b.jpg", 1, 0, 1, ResultNotSupported,
         ""},
        {"between two phones", L"\\Pixel\\DCIM\\a.jpg", L"\\Other\\DCIM\\a.jpg", 0, 0, 0, ResultNotSupported, ""},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        // The other phone is reachable too, so only the rule keeps it apart.
        HostWriteIni(&host, L"Other", L"address", Widen(PhoneAddress).c_str());
        HostWriteIni(&host, L"Other", L"code", L"abc-123");
        if (c.moveGuard) host.FsStatusInfoW((WCHAR*)L"\\", 0, 6);
        CommandPhone phone;
        PhoneRun run = RunWithPhone(PhoneScript(PhoneAddress, ServeCommand, &phone), [&] {
            return RunCommand(&host, CommandRename, c.oldPath, c.newPath, c.move, c.overwrite);
        });

        CHECK_EQ(run.result, c.expected);
        std::vector<HostCall> progress = HostCallsOf(HostCallProgress);
        // A refused rename must neither connect nor report progress, so there is no record to
        // compare and the case ends here.
        if (c.request.empty()) {
            CHECK_EQ(run.accepted, 0);
            CHECK(progress.empty());
            HostUnload(&host);
            continue;
        }
        REQUIRE(run.records.size() == 1);
        CHECK(RequestBytes(run.records[0]) == c.request);
        REQUIRE(progress.size() == 2);
        CHECK_EQ(progress[0].value, 0);
        CHECK_EQ(progress[1].value, 100);
        // Progress names both files with the paths the caller passed, including its spelling of
        // the phone name (\PIXEL in one case), not the form sent to the phone.
        for (const HostCall& call : progress) {
            CHECK_WSTR(call.first.c_str(), c.oldPath);
            CHECK_WSTR(call.second.c_str(), c.newPath);
        }
        HostUnload(&host);
    }
}

// Runs four commands against one phone state. The rename tells exists, not found and other
// failures apart, while the other three commands fold each failure into 0.
TEST(CommandResultsFollowThePhoneStatus) {
    struct Case {
        const char* name;
        int status;
        int closeWithoutStatus;
        // The key the phone verifies with. The DLL copy keeps its stored code, so "OTHER1" makes
        // the pairing fail.
        const char* phoneKey;
        int renameResult;
        int commandResult;  // delete, remove folder, make folder
    } cases[] = {
        {"ok", 0, 0, "ABC123", ResultOk, 1},
        {"exists", 2, 0, "ABC123", ResultExists, 0},
        {"not found", 1, 0, "ABC123", ResultNotFound, 0},
        {"phone sends status 3", 3, 0, "ABC123", ResultWriteError, 0},
        {"other error", 9, 0, "ABC123", ResultWriteError, 0},
        {"connection ends before the status", 0, 1, "ABC123", ResultWriteError, 0},
        {"pairing code wrong", 0, 0, "OTHER1", ResultReadError, 0},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        CommandPhone phone;
        phone.status = c.status;
        phone.closeWithoutStatus = c.closeWithoutStatus;
        TestPhoneScript script = PhoneScript(PhoneAddress, ServeCommand, &phone, 4);
        script.behaviours[0].pairingCode = c.phoneKey;
        // Starting at -1 keeps a command that never ran from passing as a 0 or a 1.
        int deleted = -1, removed = -1, made = -1;
        PhoneRun run = RunWithPhone(script, [&] {
            // The order of these calls fixes the order of the records checked below; each command
            // makes a connection of its own, so four are expected even when pairing fails.
            int renamed = host.FsRenMovFileW((WCHAR*)L"\\Pixel\\DCIM\\a", (WCHAR*)L"\\Pixel\\DCIM\\b", 1, 0, NULL);
            deleted = host.FsDeleteFileW((WCHAR*)L"\\Pixel\\DCIM\\a");
            removed = host.FsRemoveDirW((WCHAR*)L"\\Pixel\\DCIM\\sub");
            made = host.FsMkDirW((WCHAR*)L"\\Pixel\\DCIM\\new");
            return renamed;
        });
        const std::vector<TestPhoneRecord>& records = run.records;

        CHECK_EQ(run.result, c.renameResult);
        CHECK_EQ(deleted, c.commandResult);
        CHECK_EQ(removed, c.commandResult);
        CHECK_EQ(made, c.commandResult);
        REQUIRE(records.size() == 4);
        std::vector<int> percents = ProgressPercents();
        // With the wrong key no progress is reported at all, so the 0 % call comes only after
        // pairing has succeeded.
        if (strcmp(c.phoneKey, TestPhoneKey) == 0) {
            CHECK(RequestBytes(records[0]) == MoveBytes(6, "/DCIM/a", "/DCIM/b", 0));
            // A folder is deleted with the same request as a file.
            CHECK(RequestBytes(records[1]) == SimpleBytes(4, "/DCIM/a"));
            CHECK(RequestBytes(records[2]) == SimpleBytes(4, "/DCIM/sub"));
            CHECK(RequestBytes(records[3]) == SimpleBytes(5, "/DCIM/new"));
            // The rename reports completion whatever the phone said.
            CHECK(percents == std::vector<int>({0, 100}));
        } else {
            CHECK(percents.empty());
        }
        HostUnload(&host);
    }
}

static void WaitForPhoneReset(int percent, void* context) {
    // The request goes out only after the phone's reset has arrived: waiting
    // for the phone's thread, not a fixed time, which a loaded machine overruns.
    if (percent != 0) return;
    // The wait is capped at 30 seconds so that a phone that never resets cannot hang the test. The
    // short sleep after it gives the reset time to reach the client's socket.
    WaitForSingleObject((HANDLE)context, 30000);
    Sleep(50);
}

// Both cases stop the rename between its 0 % report and the phone's answer. A failed send still
// reports 100 and gives a write error; a cancel ends with the 0 % call and sends nothing.
TEST(RenameEndsAfterAFailedSendOrCancel) {
    struct Case {
        const char* name;
        int reset;
        // Counts progress calls from 1, so 1 cancels at the 0 % report; 0 cancels none.
        int cancelAtCall;
        int expected;
        std::vector<int> percents;
    } cases[] = {
        {"request cannot be sent", 1, 0, ResultWriteError, {0, 100}},
        {"cancel at 0 %", 0, 1, ResultAborted, {0}},
    };
    for (const Case& c : cases) {
        printf("  case: %s\n", c.name);
        TestHost host;
        REQUIRE(LoadHostWithPhone(&host, PhoneAddress));
        CommandPhone phone;
        phone.reset = c.reset;
        HostCancelProgressAtCall(c.cancelAtCall);
        if (c.reset) {
            // A manual-reset event stays set, so the hook gets through even when the phone resets
            // the connection before the 0 % call is made.
            phone.resetDone = CreateEventW(NULL, TRUE, FALSE, NULL);
            HostSetProgressHook(WaitForPhoneReset, phone.resetDone);
        }
        PhoneRun run = RunWithPhone(PhoneScript(PhoneAddress, ServeCommand, &phone), [&] {
            return host.FsRenMovFileW((WCHAR*)L"\\Pixel\\DCIM\\a", (WCHAR*)L"\\Pixel\\DCIM\\b", 1, 0, NULL);
        });
        // The hook is removed before the event is closed, so it cannot wait on a dead handle or
        // carry over into the next case.
        HostSetProgressHook(NULL, NULL);
        if (phone.resetDone != NULL) CloseHandle(phone.resetDone);

        CHECK_EQ(run.result, c.expected);
        CHECK(ProgressPercents() == c.percents);
        REQUIRE(run.records.size() == 1);
        // A cancel at 0 % sends nothing on the open connection.
        if (c.cancelAtCall) CHECK(run.records[0].request.empty() && run.records[0].clientClosed);
        HostUnload(&host);
    }
}
