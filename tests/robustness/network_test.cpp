// A phone that goes away in the middle of an operation: an orderly close, or
// a reset (SO_LINGER 0, then close), after the status and in the middle of
// the content or the entry stream, or before the status of a command. Each
// operation must fail as its result codes say, log only what the connection
// loss before a status gives, leave no ".part" file and no partial target,
// and the next operation on the same phone must work.
#include <stdio.h>

#include "robust_support.h"
#include "test_phone.h"
#include "vtest.h"

static const char PhoneAddressText[] = "127.0.66.21";
static const char Code[] = "NETW0RK";
static const wchar_t LostText[] = L"The connection to the phone was lost.";

enum Op { OpList, OpGet, OpGetOver, OpPut, OpDelete, OpMkDir, OpMove };

struct Row {
    const char* what;
    Op op;
    const wchar_t* path;
    int expected;        // result, or -(last error) for a listing
    int lostLogged;      // "connection lost" in the log
};

TEST(phone_closes_or_resets_mid_operation) {
    TestPhone* phone = TestPhoneStart(TestPhoneFilesScript(PhoneAddressText, "net", Code));
    REQUIRE(phone != NULL);
    Rng rng = {3};
    for (int i = 0; i < 40; i++) {
        TestPhoneAddFile(phone, "/d/lost-dir/e" + std::to_string(i), "x");
        TestPhoneAddFile(phone, "/d/reset-dir/e" + std::to_string(i), "x");
    }
    std::string big = RngBytes(&rng, 3 << 20);
    TestPhoneAddFile(phone, "/d/lost-file.bin", big);
    TestPhoneAddFile(phone, "/d/reset-file.bin", big);
    TestPhoneAddFile(phone, "/d/fine.bin", big);
    TestPhoneAddFolder(phone, "/up");

    TestHost host;
    std::wstring folder = VTestScratchDir();
    REQUIRE(HostLoadOwnWithPhone(&host, (folder + L"\\dll").c_str(), 40, L"net", PhoneAddressText,
                               Widen(Code).c_str()));
    std::wstring source = folder + L"\\source.bin";
    REQUIRE(WriteBytes(source, big));
    std::wstring target = folder + L"\\target.bin";
    const std::string old = "the old content";

    const Row rows[] = {
        {"listing, orderly close in the entries", OpList, L"\\net\\d\\lost-dir", -ERROR_PATH_NOT_FOUND, 0},
        {"listing, reset in the entries", OpList, L"\\net\\d\\reset-dir", -ERROR_PATH_NOT_FOUND, 0},
        {"download, orderly close in the content", OpGet, L"\\net\\d\\lost-file.bin", ResultReadError, 0},
        {"download, reset in the content", OpGet, L"\\net\\d\\reset-file.bin", ResultReadError, 0},
        {"download over a file, reset in the content", OpGetOver, L"\\net\\d\\reset-file.bin", ResultReadError, 0},
        {"upload, orderly close in the content", OpPut, L"\\net\\up\\lost-u.bin", ResultWriteError, 1},
        {"upload, reset in the content", OpPut, L"\\net\\up\\reset-u.bin", ResultWriteError, -1},
        {"delete, reset before the status", OpDelete, L"\\net\\up\\reset-x", 0, 1},
        {"make folder, reset before the status", OpMkDir, L"\\net\\up\\reset-x", 0, 1},
        {"move, reset before the status", OpMove, L"\\net\\up\\reset-x", ResultWriteError, 1},
    };
    WatchdogStart(150000);
    for (const Row& row : rows) {
        for (int repeat = 0; repeat < 5; repeat++) {
            WatchdogBusy(0, std::string(row.what) + ", try " + std::to_string(repeat));
            HostReset(&host);
            std::vector<WCHAR> path(row.path, row.path + wcslen(row.path) + 1);
            std::vector<WCHAR> local((row.op == OpPut ? source : target).c_str(),
                                     (row.op == OpPut ? source : target).c_str() + (row.op == OpPut ? source : target).size() + 1);
            if (row.op == OpGetOver) {
                WriteBytes(target, old);
            } else {
                DeleteFileW(target.c_str());
            }
            int result = 0;
            RemoteInfo info = {};
            if (row.op == OpList) {
                WIN32_FIND_DATAW data;
                HANDLE find = host.FsFindFirstW(path.data(), &data);
                result = find == INVALID_HANDLE_VALUE ? -(int)GetLastError() : 1;
                if (find != INVALID_HANDLE_VALUE) host.FsFindClose(find);
            } else if (row.op == OpGet || row.op == OpGetOver) {
                result = host.FsGetFileW(path.data(), local.data(), row.op == OpGetOver ? CopyOverwrite : 0, &info);
            } else if (row.op == OpPut) {
                result = host.FsPutFileW(local.data(), path.data(), CopyOverwrite);
            } else if (row.op == OpDelete) {
                result = host.FsDeleteFileW(path.data());
            } else if (row.op == OpMkDir) {
                result = host.FsMkDirW(path.data());
            } else {
                WCHAR to[] = L"\\net\\up\\moved";
                result = host.FsRenMovFileW(path.data(), to, 1, 0, &info);
            }
            int ok = result == row.expected;
            std::vector<std::wstring> logs = HostLogsOf(&host);
            // A reset while the upload is still sending may end the upload
            // either in its send or when it reads the final status.
            int logOk = row.lostLogged < 0 ? logs.size() <= 1 && (logs.empty() || logs[0] == LostText)
                                            : logs.size() == (size_t)row.lostLogged &&
                                                  (logs.empty() || logs[0] == LostText);
            std::string now;
            int present = ReadBytes(target, &now);
            int targetOk = row.op == OpGetOver ? present && now == old : row.op == OpGet ? !present : 1;
            std::vector<std::wstring> parts = FindPartFiles(folder);
            // The same phone serves the next operation.
            WCHAR fine[] = L"\\net\\d\\fine.bin";
            std::vector<WCHAR> after(target.c_str(), target.c_str() + target.size() + 1);
            int next = host.FsGetFileW(fine, after.data(), CopyOverwrite, &info);
            std::string got;
            ReadBytes(target, &got);
            if (!ok || !logOk || !targetOk || !parts.empty() || next != ResultOk || got != big) {
                printf("  %s (try %d): result %d (expected %d), %u log lines, target %s, %u .part files, next"
                       " download %d\n", row.what, repeat, result, row.expected, (unsigned)logs.size(),
                       targetOk ? "right" : "wrong", (unsigned)parts.size(), next);
            }
            CHECK(ok && logOk && targetOk && parts.empty() && next == ResultOk && got == big);
        }
    }
    CHECK(TestPhoneQuiesce(phone, 20000));
    TestPhoneFinish(phone);
    CHECK_EQ(ValidateHeaps(), 0);
    HostUnload(&host);
}
