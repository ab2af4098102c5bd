// Tests of the command-line host: its pure parts directly, and the built
// vantrel-cli.exe against the built vantrel.dll as a child process.
#include <windows.h>

#include <string>
#include <vector>

#include "cli_args.h"
#include "cli_commands.h"
#include "cli_console.h"
#include "cli_host.h"
#include "cli_result.h"
#include "test_process.h"
#include "vtest.h"

// Compares texts held by value (CHECK_WSTR keeps only pointers).
#define CHECK_TEXT(a, b)                                 \
    do {                                                 \
        std::wstring text_a = (a), text_b = (b);         \
        CHECK_WSTR(text_a.c_str(), text_b.c_str());      \
    } while (0)

TEST(ResolvePathFollowsHostRules) {
    struct Case {
        const wchar_t* current;
        const wchar_t* input;
        const wchar_t* expected;
    } cases[] = {
        {L"\\", L"", L"\\"},
        {L"\\", L"\\", L"\\"},
        {L"\\Pixel 7\\DCIM", L"", L"\\Pixel 7\\DCIM"},
        {L"\\Pixel 7", L"DCIM", L"\\Pixel 7\\DCIM"},
        {L"\\Pixel 7\\DCIM", L"Camera\\a.jpg", L"\\Pixel 7\\DCIM\\Camera\\a.jpg"},
        {L"\\Pixel 7\\DCIM", L"\\Other\\x", L"\\Other\\x"},
        {L"\\Pixel 7\\DCIM", L"..", L"\\Pixel 7"},
        {L"\\Pixel 7\\DCIM", L"..\\..", L"\\"},
        {L"\\Pixel 7\\DCIM", L"..\\..\\..\\..", L"\\"},
        {L"\\Pixel 7\\DCIM", L"..\\Music\\.\\a.mp3", L"\\Pixel 7\\Music\\a.mp3"},
        {L"\\Pixel 7", L".", L"\\Pixel 7"},
        {L"\\", L"Pixel 7\\\\DCIM\\", L"\\Pixel 7\\DCIM"},
        {L"\\", L"/Pixel 7/DCIM/a.jpg", L"\\Pixel 7\\DCIM\\a.jpg"},
        {L"\\A\\B", L"\\..\\C", L"\\C"},
        {L"\\A", L"...", L"\\A\\..."},
        {L"\\A", L"x..y", L"\\A\\x..y"},
    };
    for (const Case& c : cases) {
        std::wstring resolved = L"unchanged";
        CHECK(CliResolvePath(c.current, c.input, &resolved));
        CHECK_WSTR(resolved.c_str(), c.expected);
    }
    // A result that would not fit the plug-in's path buffers is refused, not cut.
    std::wstring resolved = L"unchanged";
    CHECK(!CliResolvePath(L"\\Phone", std::wstring(CliPathSize, L'x'), &resolved));
    CHECK_WSTR(resolved.c_str(), L"unchanged");
    CHECK(CliResolvePath(L"\\", std::wstring(CliPathSize - 2, L'x'), &resolved));
    CHECK_EQ(resolved.size(), CliPathSize - 1);
}

TEST(PathPiecesOfResolvedPaths) {
    struct Case {
        const wchar_t* path;
        const wchar_t* parent;
        const wchar_t* base;
        int depth;
    } cases[] = {
        {L"\\", L"\\", L"", 0},
        {L"\\Pixel 7", L"\\", L"Pixel 7", 1},
        {L"\\Pixel 7\\DCIM", L"\\Pixel 7", L"DCIM", 2},
        {L"\\Pixel 7\\DCIM\\a b.jpg", L"\\Pixel 7\\DCIM", L"a b.jpg", 3},
    };
    for (const Case& c : cases) {
        CHECK_TEXT(CliParentPath(c.path), c.parent);
        CHECK_TEXT(CliBaseName(c.path), c.base);
        CHECK_EQ(CliDepth(c.path), c.depth);
    }
    CHECK_TEXT(CliBaseName(L"C:\\Photos\\a.jpg"), L"a.jpg");
    CHECK_TEXT(CliBaseName(L"C:a.jpg"), L"a.jpg");
    CHECK_TEXT(CliBaseName(L"C:\\"), L"");
    CHECK_TEXT(CliJoin(L"\\", L"Pixel"), L"\\Pixel");
    CHECK_TEXT(CliJoin(L"\\Pixel", L"DCIM"), L"\\Pixel\\DCIM");

    struct FolderCase {
        const wchar_t* input;
        int folder;
    } folders[] = {
        {L"DCIM\\", 1}, {L"DCIM/", 1}, {L".", 1}, {L"..", 1}, {L"a\\..", 1}, {L"\\", 1},
        {L"DCIM", 0},   {L"a.jpg", 0}, {L"", 0},  {L"...", 0}, {L"a.", 0},
    };
    for (const FolderCase& c : folders) {
        if (CliNamesFolder(c.input) != c.folder) printf("  for \"%ls\"\n", c.input);
        CHECK_EQ(CliNamesFolder(c.input), c.folder);
    }
}

static std::wstring JoinWords(const std::vector<std::wstring>& words) {
    std::wstring joined;
    for (size_t i = 0; i < words.size(); i++) joined += (i ? L"|" : L"") + words[i];
    return joined;
}

TEST(SplitLineHandlesQuotesAndBlanks) {
    struct Case {
        const wchar_t* line;
        int ok;
        const wchar_t* words;  // joined with |
    } cases[] = {
        {L"ls", 1, L"ls"},
        {L"  ls \t \\  ", 1, L"ls|\\"},
        {L"cd \"\\Pixel 7\\DCIM\"", 1, L"cd|\\Pixel 7\\DCIM"},
        {L"cd \\\"Pixel 7\"\\DCIM", 1, L"cd|\\Pixel 7\\DCIM"},
        {L"mv \"a b\" \"c  d\"", 1, L"mv|a b|c  d"},
        {L"put \"\" x", 1, L"put||x"},
        {L"get C:\\dir\\file.txt", 1, L"get|C:\\dir\\file.txt"},
        {L"", 1, L""},
        {L"   ", 1, L""},
        {L"cd \"\\Pixel 7", 0, L""},
    };
    for (const Case& c : cases) {
        std::vector<std::wstring> words;
        std::wstring error;
        int ok = CliSplitLine(c.line, &words, &error);
        CHECK_EQ(ok, c.ok);
        CHECK_TEXT(JoinWords(words), c.words);
        if (!c.ok) CHECK(!error.empty());
    }
}

TEST(ParseArgumentsSortsOptionsFromWords) {
    struct Case {
        std::vector<std::wstring> args;
        int lineKind;
        int ok;
        const wchar_t* dll;
        size_t answerCount;
        const wchar_t* answers;  // joined with |
        int overwrite;
        int help;
        const wchar_t* words;
    } cases[] = {
        {{L"ls", L"\\"}, CliLineProgram, 1, L"", 0, L"", 0, 0, L"ls|\\"},
        {{L"--dll", L"C:\\x\\vantrel.dll", L"ls"}, CliLineProgram, 1, L"C:\\x\\vantrel.dll", 0, L"", 0, 0, L"ls"},
        {{L"ls", L"--dll=Z:\\b\\v.dll"}, CliLineProgram, 1, L"Z:\\b\\v.dll", 0, L"", 0, 0, L"ls"},
        {{L"--answer", L"1234", L"open", L"x", L"--answer=10.0.0.5"}, CliLineProgram, 1, L"", 2, L"1234|10.0.0.5", 0, 0,
         L"open|x"},
        {{L"--answer", L"", L"ls"}, CliLineProgram, 1, L"", 1, L"", 0, 0, L"ls"},
        {{L"get", L"a", L"b", L"--overwrite"}, CliLineShell, 1, L"", 0, L"", 1, 0, L"get|a|b"},
        {{L"-h"}, CliLineProgram, 1, L"", 0, L"", 0, 1, L""},
        {{L"--help"}, CliLineShell, 1, L"", 0, L"", 0, 1, L""},
        {{L"rm", L"--", L"--overwrite", L"-h"}, CliLineShell, 1, L"", 0, L"", 0, 0, L"rm|--overwrite|-h"},
        {{L"get", L"-", L"x"}, CliLineShell, 1, L"", 0, L"", 0, 0, L"get|-|x"},
        {{L"ls", L"--dll", L"v.dll"}, CliLineShell, 0, L"", 0, L"", 0, 0, L""},
        {{L"ls", L"--dll"}, CliLineProgram, 0, L"", 0, L"", 0, 0, L""},
        {{L"ls", L"--dll="}, CliLineProgram, 0, L"", 0, L"", 0, 0, L""},
        {{L"open", L"x", L"--answer"}, CliLineProgram, 0, L"", 0, L"", 0, 0, L""},
        {{L"ls", L"--force"}, CliLineProgram, 0, L"", 0, L"", 0, 0, L""},
        {{L"ls", L"--overwrite=1"}, CliLineProgram, 0, L"", 0, L"", 0, 0, L""},
        {{L"ls", L"-x"}, CliLineProgram, 0, L"", 0, L"", 0, 0, L""},
    };
    for (const Case& c : cases) {
        CliOptions options;
        std::wstring error;
        int ok = CliParseArguments(c.args, c.lineKind, &options, &error);
        if (ok != c.ok) printf("  for %ls\n", JoinWords(c.args).c_str());
        CHECK_EQ(ok, c.ok);
        if (!c.ok) {
            CHECK(!error.empty());
            continue;
        }
        CHECK_WSTR(options.dllPath.c_str(), c.dll);
        CHECK_EQ(options.answers.size(), c.answerCount);
        CHECK_TEXT(JoinWords(options.answers), c.answers);
        CHECK_EQ(options.overwrite, c.overwrite);
        CHECK_EQ(options.help, c.help);
        CHECK_TEXT(JoinWords(options.words), c.words);
    }
}

TEST(CommandsCheckTheirOperands) {
    struct Case {
        std::vector<std::wstring> words;
        int code;
    } cases[] = {
        {{L"ls"}, ExitOk},          {{L"ls", L"\\"}, ExitOk},         {{L"ls", L"a", L"b"}, ExitUsage},
        {{L"cd"}, ExitOk},          {{L"get"}, ExitUsage},            {{L"get", L"a", L"b"}, ExitOk},
        {{L"get", L"a", L"b", L"c"}, ExitUsage}, {{L"put", L"a"}, ExitOk}, {{L"rm"}, ExitUsage},
        {{L"rmdir", L"a", L"b"}, ExitUsage},     {{L"mv", L"a"}, ExitUsage}, {{L"cp", L"a", L"b"}, ExitOk},
        {{L"open"}, ExitUsage},     {{L"exit", L"now"}, ExitUsage},   {{L"LS"}, ExitUsage},
        {{L"format"}, ExitUsage},   {{}, ExitUsage},
    };
    for (const Case& c : cases) {
        std::wstring error;
        int code = CliCheckCommand(c.words, &error);
        if (code != c.code) printf("  for %ls\n", JoinWords(c.words).c_str());
        CHECK_EQ(code, c.code);
        CHECK_EQ(error.empty(), c.code == ExitOk);
    }
}

TEST(ExitCodesTellResultsApart) {
    struct Case {
        int result;
        int code;
    } fileCases[] = {
        {ResultOk, ExitOk},
        {ResultExists, ExitExists},
        {ResultNotFound, ExitNotFound},
        {ResultReadError, ExitReadError},
        {ResultWriteError, ExitWriteError},
        {ResultAborted, ExitAborted},
        {ResultNotSupported, ExitNotSupported},
        {7, ExitFailed},
        {-1, ExitFailed},
    };
    for (const Case& c : fileCases) CHECK_EQ(CliExitFromFileResult(c.result), c.code);

    CHECK_EQ(CliExitFromListing(1, 0), ExitOk);
    CHECK_EQ(CliExitFromListing(0, ERROR_NO_MORE_FILES), ExitOk);
    CHECK_EQ(CliExitFromListing(0, ERROR_PATH_NOT_FOUND), ExitListFailed);
    CHECK_EQ(CliExitFromListing(0, 0), ExitListFailed);
    CHECK_EQ(CliExitFromBool(1), ExitOk);
    CHECK_EQ(CliExitFromBool(0), ExitFailed);

    struct ExecCase {
        int result, cancelled, messages, code;
    } execCases[] = {
        {ExecDone, 0, 0, ExitOk},
        {ExecDone, 1, 0, ExitAborted},
        {ExecDone, 0, 1, ExitFailed},
        {ExecDone, 1, 1, ExitFailed},
        {ExecNotHandled, 0, 0, ExitNotSupported},
        {5, 0, 0, ExitFailed},
    };
    for (const ExecCase& c : execCases) CHECK_EQ(CliExitFromExecute(c.result, c.cancelled, c.messages), c.code);

    // Scripts tell outcomes apart by the code alone: each has its own, and
    // every one is documented.
    int codes[] = {ExitOk,        ExitFailed,     ExitUsage,   ExitNoPlugin,     ExitExists,    ExitNotFound,
                   ExitReadError, ExitWriteError, ExitAborted, ExitNotSupported, ExitListFailed};
    int n = sizeof codes / sizeof codes[0];
    for (int i = 0; i < n; i++) {
        for (int j = i + 1; j < n; j++) CHECK(codes[i] != codes[j]);
        char line[16];
        snprintf(line, sizeof line, "  %d ", codes[i]);
        CHECK(strstr(CliExitCodeTable(), line) != NULL);
        CHECK(strcmp(CliExitText(codes[i]), "unknown result") != 0);
    }
}

TEST(LocalTargetOfDownload) {
    std::wstring folder = VTestScratchDir();
    std::wstring sub = folder + L"\\sub";
    REQUIRE(CreateDirectoryW(sub.c_str(), NULL));
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    REQUIRE(SetCurrentDirectoryW(folder.c_str()));
    struct Case {
        std::wstring typed;
        std::wstring expected;
    } cases[] = {
        {L"", folder + L"\\a b.jpg"},
        {sub, sub + L"\\a b.jpg"},
        {sub + L"\\", sub + L"\\a b.jpg"},
        {L"sub", sub + L"\\a b.jpg"},
        {L".", folder + L"\\a b.jpg"},
        {L"new.jpg", folder + L"\\new.jpg"},
        {sub + L"\\new.jpg", sub + L"\\new.jpg"},
        {folder + L"\\missing\\", folder + L"\\missing\\a b.jpg"},
    };
    for (const Case& c : cases) {
        std::wstring target;
        CHECK(CliLocalTarget(c.typed, L"a b.jpg", &target));
        CHECK_WSTR(target.c_str(), c.expected.c_str());
    }
    std::wstring target = L"unchanged";
    CHECK(!CliLocalTarget(folder + L"\\" + std::wstring(CliPathSize, L'x'), L"a.jpg", &target));
    CHECK_WSTR(target.c_str(), L"unchanged");
    SetCurrentDirectoryW(saved);
}

TEST(TextRequestsUseAnswersThenCancel) {
    CliSetInteractive(0);
    CliResetCounts();
    CliQueueAnswer(L"first");
    CliQueueAnswer(std::wstring(100, L'7'));
    CliQueueAnswer(std::wstring(62, L'a') + L"\xD83D\xDE00");  // a surrogate pair across the limit
    WCHAR title[] = L"Vantrel";
    WCHAR prompt[] = L"Pairing code shown on the phone:";
    WCHAR answer[64];
    wcscpy(answer, L"stale");
    CHECK(CliRequestCallback(1, RequestTypeText, title, prompt, answer, 64));
    CHECK_WSTR(answer, L"first");
    CHECK(CliRequestCallback(1, RequestTypeText, title, prompt, answer, 64));
    CHECK_TEXT(answer, std::wstring(63, L'7'));
    CHECK(CliRequestCallback(1, RequestTypeText, title, prompt, answer, 64));
    CHECK_TEXT(answer, std::wstring(62, L'a'));
    CHECK_EQ(CliCounts().promptsCancelled, 0);

    // Answers used up, input not interactive: cancelled, with an empty field.
    wcscpy(answer, L"stale");
    CHECK(!CliRequestCallback(1, RequestTypeText, title, prompt, answer, 64));
    CHECK_WSTR(answer, L"");
    CHECK_EQ(CliCounts().promptsCancelled, 1);

    // Messages and log lines are counted, not answered.
    WCHAR message[] = L"No Vantrel app answers at this address.";
    WCHAR small[4] = L"";
    CliRequestCallback(1, RequestTypeMessage, title, message, small, 4);
    CliLogCallback(1, LogTypeError, message);
    CHECK_EQ(CliCounts().messagesShown, 1);
    CHECK_EQ(CliCounts().logLines, 1);
    CHECK_EQ(CliCounts().promptsCancelled, 1);
    CliResetCounts();
    CHECK_EQ(CliCounts().messagesShown, 0);
    CliSetInteractive(-1);
}

TEST(CtrlCCancelsOnlyTransfers) {
    WCHAR source[] = L"\\Pixel\\DCIM\\a.jpg";
    WCHAR target[] = L"C:\\a.jpg";
    CliBeginTransfer(0);
    CHECK_EQ(CliProgressCallback(1, source, target, 0), 0);
    CHECK_EQ(CliCtrlAction(CTRL_CLOSE_EVENT), CliCtrlPassOn);
    CHECK_EQ(CliProgressCallback(1, source, target, 10), 0);
    CHECK_EQ(CliCtrlAction(CTRL_C_EVENT), CliCtrlCancelled);
    CHECK_EQ(CliProgressCallback(1, source, target, 20), 1);
    CliEndTransfer();
    // Outside a transfer Ctrl-C ends the program, and cancels nothing.
    CHECK_EQ(CliCtrlAction(CTRL_C_EVENT), CliCtrlEndProgram);
    CHECK_EQ(CliProgressCallback(1, source, target, 30), 0);
    // A cancel does not carry over into the next transfer.
    CliBeginTransfer(0);
    CHECK_EQ(CliProgressCallback(1, source, target, 0), 0);
    CHECK_EQ(CliCtrlAction(CTRL_BREAK_EVENT), CliCtrlCancelled);
    CHECK_EQ(CliProgressCallback(1, source, target, 5), 1);
    CliEndTransfer();
}

// Running the built program.

static std::wstring ProgramFolder(void) {
    wchar_t path[MAX_PATH];
    DWORD n = GetModuleFileNameW(NULL, path, MAX_PATH);
    std::wstring text(path, n);
    return text.substr(0, text.find_last_of(L'\\'));
}

static std::string ReadWhole(const std::wstring& path) {
    std::string text;
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING, 0,
                              NULL);
    if (file == INVALID_HANDLE_VALUE) return text;
    char buffer[4096];
    DWORD got;
    while (ReadFile(file, buffer, sizeof buffer, &got, NULL) && got > 0) text.append(buffer, got);
    CloseHandle(file);
    return text;
}

struct CliRun {
    int exitCode;  // -1: did not run or did not end in time
    std::string out;
    std::string err;
};

static void WriteWhole(const std::wstring& path, const std::string& text) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, 0, NULL);
    DWORD written = 0;
    if (file == INVALID_HANDLE_VALUE) return;
    WriteFile(file, text.data(), (DWORD)text.size(), &written, NULL);
    CloseHandle(file);
}

// Runs exe with the arguments and the outputs caught in files of folder.
// Standard input is NUL, or a file holding input: never interactive.
static CliRun RunProgram(const std::wstring& exe, const std::wstring& arguments, const std::wstring& folder,
                         const char* input = NULL) {
    CliRun run = {-1, "", ""};
    SECURITY_ATTRIBUTES inherit = {sizeof inherit, NULL, TRUE};
    std::wstring outPath = folder + L"\\out.txt", errPath = folder + L"\\err.txt", inPath = L"NUL";
    if (input != NULL) {
        inPath = folder + L"\\in.txt";
        WriteWhole(inPath, input);
    }
    HANDLE in = CreateFileW(inPath.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                            NULL);
    HANDLE out = CreateFileW(outPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, NULL);
    HANDLE err = CreateFileW(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit, CREATE_ALWAYS, 0, NULL);
    if (in != INVALID_HANDLE_VALUE && out != INVALID_HANDLE_VALUE && err != INVALID_HANDLE_VALUE) {
        STARTUPINFOW startup;
        memset(&startup, 0, sizeof startup);
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = in;
        startup.hStdOutput = out;
        startup.hStdError = err;
        PROCESS_INFORMATION process;
        std::wstring commandLine = L"\"" + exe + L"\" " + arguments;
        std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
        buffer.push_back(0);
        if (VTestCreateProcess(exe.c_str(), buffer.data(), NULL, NULL, TRUE, 0, NULL, folder.c_str(), &startup,
                               &process)) {
            if (WaitForSingleObject(process.hProcess, 60000) == WAIT_OBJECT_0) {
                DWORD code = 0;
                GetExitCodeProcess(process.hProcess, &code);
                run.exitCode = (int)code;
            } else {
                TerminateProcess(process.hProcess, 99);
                WaitForSingleObject(process.hProcess, 5000);
            }
            CloseHandle(process.hThread);
            CloseHandle(process.hProcess);
        } else {
            printf("  cannot start %ls: %lu\n", exe.c_str(), (unsigned long)GetLastError());
        }
    }
    if (in != INVALID_HANDLE_VALUE) CloseHandle(in);
    if (out != INVALID_HANDLE_VALUE) CloseHandle(out);
    if (err != INVALID_HANDLE_VALUE) CloseHandle(err);
    run.out = ReadWhole(outPath);
    run.err = ReadWhole(errPath);
    if (run.exitCode != 0) printf("  exit %d\n  stdout: %s\n  stderr: %s\n", run.exitCode, run.out.c_str(), run.err.c_str());
    return run;
}

// A folder holding a copy of the DLL under test (so that its vantrel.ini is
// written there) and, with withProgram, a copy of vantrel-cli.exe beside it.
static std::wstring PrepareFolder(int withProgram) {
    std::wstring folder = VTestScratchDir();
    if (!CopyFileW(VTestDllPath(), (folder + L"\\vantrel.dll").c_str(), FALSE)) {
        printf("  cannot copy %ls\n", VTestDllPath());
    }
    if (withProgram) CopyFileW((ProgramFolder() + L"\\vantrel-cli.exe").c_str(), (folder + L"\\vantrel-cli.exe").c_str(), FALSE);
    return folder;
}

// Runs the built program on a fresh copy of the DLL under test.
static CliRun RunCli(const std::wstring& arguments, const char* input = NULL) {
    std::wstring folder = PrepareFolder(0);
    return RunProgram(ProgramFolder() + L"\\vantrel-cli.exe", L"--dll \"" + folder + L"\\vantrel.dll\" " + arguments,
                      folder, input);
}

TEST(ProgramRejectsBadCommandLines) {
    struct Case {
        const wchar_t* arguments;
        const char* inErr;
    } cases[] = {
        {L"format c:", "unknown command format"},
        {L"get", "usage: get remote [local]"},
        {L"ls a b", "usage: ls [path]"},
        {L"ls --answer", "--answer needs a value"},
        {L"--force ls", "unknown option --force"},
    };
    for (const Case& c : cases) {
        CliRun run = RunCli(c.arguments);
        if (run.exitCode != ExitUsage) printf("  for %ls\n", c.arguments);
        CHECK_EQ(run.exitCode, ExitUsage);
        CHECK(strstr(run.err.c_str(), c.inErr) != NULL);
    }
    std::wstring folder = VTestScratchDir();
    CliRun run = RunProgram(ProgramFolder() + L"\\vantrel-cli.exe", L"--dll \"" + folder + L"\\none.dll\" ls", folder);
    CHECK_EQ(run.exitCode, ExitNoPlugin);
    run = RunProgram(ProgramFolder() + L"\\vantrel-cli.exe", L"help", folder);
    CHECK_EQ(run.exitCode, ExitOk);
    CHECK(strstr(run.out.c_str(), CliExitCodeTable()) != NULL);
}

TEST(ProgramShellReadsLinesFromInput) {
    // UTF-8 with a byte-order mark and CRLF line ends, as an editor on Windows
    // writes a script; the shell ends with the code of its last command.
    CliRun run = RunCli(L"", "\xEF\xBB\xBF\"help\"\r\n\r\n\"\xC3\x9C ber\" x\r\nexit\r\nls\r\n");
    CHECK_EQ(run.exitCode, ExitUsage);
    CHECK(strstr(run.out.c_str(), "exit codes:") != NULL);
    CHECK(strstr(run.err.c_str(), "unknown command \xC3\x9C ber (") != NULL);
    // No prompt is printed when the input is not a console.
    CHECK(strstr(run.out.c_str(), ":\\>") == NULL);

    run = RunCli(L"", "ls --dll other.dll\nls \"\\Pixel 7\nhelp");
    CHECK_EQ(run.exitCode, ExitOk);
    CHECK(strstr(run.err.c_str(), "--dll is only accepted on the program's command line") != NULL);
    CHECK(strstr(run.err.c_str(), "a double quote is not closed") != NULL);
}

static std::string LastLine(const std::string& text) {
    size_t end = text.size();
    while (end > 0 && (text[end - 1] == '\n' || text[end - 1] == '\r')) end--;
    size_t start = text.find_last_of('\n', end == 0 ? 0 : end - 1);
    start = start == std::string::npos ? 0 : start + 1;
    return text.substr(start, end - start);
}

// Splits off the first n blank-separated columns; the rest is the last one.
static std::vector<std::string> Columns(const std::string& line, int n) {
    std::vector<std::string> columns;
    size_t i = 0;
    for (int k = 0; k < n; k++) {
        while (i < line.size() && line[i] == ' ') i++;
        size_t start = i;
        while (i < line.size() && line[i] != ' ') i++;
        if (i == start) return columns;
        columns.push_back(line.substr(start, i - start));
    }
    while (i < line.size() && line[i] == ' ') i++;
    if (i < line.size()) columns.push_back(line.substr(i));
    return columns;
}

TEST(ProgramListsRootFromDllBesideIt) {
    std::wstring folder = PrepareFolder(1);
    CliRun run = RunProgram(folder + L"\\vantrel-cli.exe", L"ls \\", folder);
    CHECK_EQ(run.exitCode, ExitOk);
    // kind, size, no time, name: the last line of every root.
    std::string last = LastLine(run.out);
    std::vector<std::string> columns = Columns(last, 3);
    REQUIRE(columns.size() == 4);
    CHECK_STR(columns[0].c_str(), "file");
    CHECK_STR(columns[1].c_str(), "0");
    CHECK_STR(columns[2].c_str(), "-");
    CHECK_STR(columns[3].c_str(), "Add phone by address");
}

TEST(ProgramReportsRefusalsByExitCode) {
    std::wstring missing = VTestScratchDir();
    struct Case {
        std::wstring arguments;
        int code;
        const char* inErr;
    } cases[] = {
        // Refused by the plug-in at a phone's top level, before any connection.
        {L"rm \"\\Pixel 7\\DCIM\"", ExitFailed, "rm: \\Pixel 7\\DCIM: failed"},
        {L"mkdir \"\\Pixel 7\\New\"", ExitFailed, "mkdir: \\Pixel 7\\New: failed"},
        // Between two phones. A backslash before a closing quote is doubled,
        // as for every Windows program.
        {L"mv \"\\Pixel 7\\DCIM\\a.jpg\" \"\\Other\\DCIM\\\\\"", ExitNotSupported, "mv: \\Pixel 7\\DCIM\\a.jpg: not supported"},
        // The local file is opened before the phone is looked for.
        {L"put \"" + missing + L"\\no such file.txt\" \"\\Pixel 7\\DCIM\\Camera\\\\\"", ExitNotFound,
         "put: \\Pixel 7\\DCIM\\Camera\\no such file.txt: not found"},
    };
    for (const Case& c : cases) {
        CliRun run = RunCli(c.arguments);
        if (run.exitCode != c.code) printf("  for %ls\n", c.arguments.c_str());
        CHECK_EQ(run.exitCode, c.code);
        CHECK(strstr(run.err.c_str(), c.inErr) != NULL);
    }
    // In the shell too, and its code is that of the last command.
    CliRun run = RunCli(L"", "mv \"\\Pixel 7\\DCIM\\a.jpg\" \"\\Other\\DCIM\\\"\nhelp\nrm \"\\Pixel 7\\DCIM\"\n");
    CHECK_EQ(run.exitCode, ExitFailed);
    CHECK(strstr(run.err.c_str(), "mv: \\Pixel 7\\DCIM\\a.jpg: not supported") != NULL);
    CHECK(strstr(run.err.c_str(), "rm: \\Pixel 7\\DCIM: failed") != NULL);
}

TEST(ProgramAnswersPromptsFromOptions) {
    // Nothing listens on this address, so the plug-in finds no phone app there.
    CliRun run = RunCli(L"open \"\\Add phone by address\" --answer 127.0.0.231");
    CHECK_EQ(run.exitCode, ExitFailed);
    CHECK(strstr(run.err.c_str(), "(answered from --answer)") != NULL);
    CHECK(strstr(run.err.c_str(), "No Vantrel app answers at this address.") != NULL);

    // No answer left and no console: the prompt is cancelled.
    run = RunCli(L"open \"\\Add phone by address\"");
    CHECK_EQ(run.exitCode, ExitAborted);
    CHECK(strstr(run.err.c_str(), "No Vantrel app answers") == NULL);

    // Any other entry of the root is left to the host.
    run = RunCli(L"open \"\\Pixel 7\\DCIM\\a.jpg\"");
    CHECK_EQ(run.exitCode, ExitNotSupported);
}
