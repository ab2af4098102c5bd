// Tests of the command-line host: its pure parts directly, and the built
// vantrel-cli.exe against the built vantrel.dll as a child process.
#include <windows.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cli_args.h"
#include "cli_commands.h"
#include "cli_console.h"
#include "cli_host.h"
#include "cli_local.h"
#include "cli_progress.h"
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

TEST(WildcardsMatchLastNames) {
    struct Case {
        const wchar_t* pattern;
        const wchar_t* name;
        int match;
    } cases[] = {
        {L"*", L"", 1},
        {L"*", L"a.jpg", 1},
        {L"IMG_2024*.jpg", L"IMG_20240101.jpg", 1},
        {L"IMG_2024*.jpg", L"img_20240101.JPG", 1},  // letter case aside
        {L"IMG_2024*.jpg", L"IMG_2023.jpg", 0},
        {L"IMG_2024*.jpg", L"IMG_2024.jpg.part", 0},
        {L"?.txt", L"a.txt", 1},
        {L"?.txt", L".txt", 0},
        {L"?.txt", L"ab.txt", 0},
        {L"a*b*c", L"aXbYbZc", 1},
        {L"a*b*c", L"aXbYbZ", 0},
        {L"**x", L"x", 1},
        {L"a", L"A", 1},
        {L"\x00C9t\x00E9*", L"\x00E9T\x00C9 2024", 1},
    };
    for (const Case& c : cases) {
        if (CliMatchWildcard(c.pattern, c.name) != c.match) printf("  for %ls against %ls\n", c.pattern, c.name);
        CHECK_EQ(CliMatchWildcard(c.pattern, c.name), c.match);
    }
    // Many stars against a long name that does not match ends at once.
    CHECK(!CliMatchWildcard(std::wstring(50, L'*') + L"b", std::wstring(100000, L'a')));
    CHECK(CliHasWildcard(L"a*"));
    CHECK(!CliHasWildcard(L"plain.txt"));
}

TEST(LocalNamesThatReachNoDevice) {
    struct Case {
        const wchar_t* name;
        int safe;
    } cases[] = {
        {L"a.jpg", 1},     {L"console", 1},  {L"nullify.txt", 1}, {L"com10", 1},   {L"lpt", 1},
        {L"con", 0},       {L"NUL", 0},      {L"nul.txt", 0},     {L"Aux.tar.gz", 0}, {L"com1", 0},
        {L"LPT9.log", 0},  {L"nul .txt", 0}, {L"conin$", 0},      {L"com\x00B9", 0},
        {L"", 0},          {L".", 0},        {L"..", 0},          {L"a:b", 0},     {L"a\\b", 0},
        {L"a/b", 0},       {L"a*", 0},       {L"a?", 0},          {L"a|b", 0},     {L"x\x01", 0},
        {L"trailing.", 0}, {L"blank ", 0},   {L"C:", 0},
    };
    for (const Case& c : cases) {
        if (CliIsSafeLocalName(c.name) != c.safe) printf("  for \"%ls\"\n", c.name);
        CHECK_EQ(CliIsSafeLocalName(c.name), c.safe);
    }
    struct PathCase {
        const wchar_t* path;
        int safe;
    } paths[] = {
        {L"C:\\Photos\\a.jpg", 1},
        {L"\\\\server\\share\\a.jpg", 1},
        {L"C:\\Photos\\nul", 0},
        {L"C:\\Photos\\CON.txt", 0},
        {L"C:\\nul\\a.jpg", 0},
        {L"\\\\.\\nul", 0},
        {L"\\\\?\\C:\\a.jpg", 0},
        {L"C:\\a.jpg:stream", 0},
    };
    for (const PathCase& c : paths) {
        if (CliIsSafeLocalPath(c.path) != c.safe) printf("  for \"%ls\"\n", c.path);
        CHECK_EQ(CliIsSafeLocalPath(c.path), c.safe);
    }
    // A typed download target that names a device is refused, not opened.
    std::wstring target = L"unchanged";
    CHECK(!CliLocalTarget(L"nul", L"a.jpg", &target));
    CHECK(!CliLocalTarget(L"", L"con", &target));
    CHECK_WSTR(target.c_str(), L"unchanged");
}

TEST(ProgressLinesShowBytesRateAndTimeLeft) {
    CliProgressState state;
    state.name = "a.jpg";
    state.size = 10 * 1024 * 1024;
    state.sizeKnown = 1;
    state.index = 3;
    state.total = 17;
    state.elapsedMs = 2000;
    // Half of 10 MiB in 2 s: 2.5 MiB/s, 5 MiB left, 2 s.
    CHECK_STR(CliFormatProgress(50, state).c_str(), " 50%  5.0 MiB / 10.0 MiB  2.5 MiB/s  0:02 left  [3/17]  a.jpg");
    state.total = 0;
    state.elapsedMs = 0;
    CHECK_STR(CliFormatProgress(0, state).c_str(), "  0%  0 B / 10.0 MiB  a.jpg");
    state.sizeKnown = 0;
    CHECK_STR(CliFormatProgress(120, state).c_str(), "100%  a.jpg");
    CHECK_STR(CliFormatSummary(1, 1536, 1500).c_str(), "1 file, 1.5 KiB in 1.5 s (1.0 KiB/s)");
    CHECK_STR(CliFormatSummary(0, 0, 0).c_str(), "0 files, 0 B in 0.0 s (0 B/s)");
    CHECK_STR(CliFormatDuration(3725).c_str(), "1:02:05");
    // Rates of huge counts do not overflow.
    CHECK_EQ(CliRate(0xFFFFFFFFFFFFFFFFULL, 1000), 0xFFFFFFFFFFFFFFFFULL);
    CHECK_STR(CliFormatBytes(5ULL << 40).c_str(), "5.0 TiB");
}

TEST(CommandsCheckTheirOperands) {
    struct Case {
        std::vector<std::wstring> words;
        int code;
    } cases[] = {
        {{L"ls"}, ExitOk},          {{L"ls", L"\\"}, ExitOk},         {{L"ls", L"a", L"b"}, ExitUsage},
        {{L"cd"}, ExitOk},          {{L"get"}, ExitUsage},            {{L"get", L"a", L"b"}, ExitOk},
        {{L"get", L"a", L"b", L"c"}, ExitOk}, {{L"put", L"a"}, ExitOk}, {{L"rm"}, ExitUsage},
        {{L"mget"}, ExitUsage},     {{L"pwd", L"x"}, ExitUsage},      {{L"lcd"}, ExitUsage},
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
        {L"get", "usage: get [-r] remote... [local]"},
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

// Against the phone simulator: a phone serving a folder of this test, and a
// PC folder with the DLL, its vantrel.ini (paired once) and the local files.

#include "cli_test_phone.h"
#include "test_host.h"
#include "test_files.h"

struct CliPhoneFixture {
    SimPhone phone;
    std::wstring plugin;  // the DLL copy and its vantrel.ini
    std::wstring pc;      // the program's current folder
    std::wstring phoneRoot;
};

static const char* const FixturePhone = "CliPhone";
static const char* const FixtureCode = "4821-7730";

static void MakeFile(const std::wstring& path, size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    for (size_t i = 0; i < size; i++) {
        seed = seed * 1103515245u + 12345u;
        bytes[i] = (char)(seed >> 16);
    }
    WriteBytes(path, bytes);
}

static CliRun RunAt(const CliPhoneFixture& f, const std::wstring& arguments, const char* input = NULL) {
    return RunProgram(ProgramFolder() + L"\\vantrel-cli.exe", L"--dll \"" + f.plugin + L"\\vantrel.dll\" " + arguments,
                      f.pc, input);
}

// A phone tree:
//   DCIM\Camera\IMG_1.jpg IMG_2.jpg VID_1.mp4
//   DCIM\Trip\top.txt, Day1\a.jpg (300 KiB), Day2\Deep\b.bin, an empty folder Empty
//   Upload (empty)
static int StartFixture(CliPhoneFixture* f, const char* address) {
    std::wstring base = VTestScratchDir();
    f->plugin = base + L"\\plugin";
    f->pc = base + L"\\pc";
    f->phoneRoot = base + L"\\phone";
    const wchar_t* folders[] = {L"\\plugin", L"\\pc", L"\\phone", L"\\phone\\DCIM", L"\\phone\\DCIM\\Camera",
                                L"\\phone\\DCIM\\Trip", L"\\phone\\DCIM\\Trip\\Day1", L"\\phone\\DCIM\\Trip\\Day2",
                                L"\\phone\\DCIM\\Trip\\Day2\\Deep", L"\\phone\\DCIM\\Trip\\Empty", L"\\phone\\Upload"};
    for (const wchar_t* folder : folders) CreateDirectoryW((base + folder).c_str(), NULL);
    MakeFile(f->phoneRoot + L"\\DCIM\\Camera\\IMG_1.jpg", 5000, 1);
    MakeFile(f->phoneRoot + L"\\DCIM\\Camera\\IMG_2.jpg", 7000, 2);
    MakeFile(f->phoneRoot + L"\\DCIM\\Camera\\VID_1.mp4", 9000, 3);
    MakeFile(f->phoneRoot + L"\\DCIM\\Trip\\top.txt", 10, 4);
    MakeFile(f->phoneRoot + L"\\DCIM\\Trip\\Day1\\a.jpg", 300 * 1024, 5);
    MakeFile(f->phoneRoot + L"\\DCIM\\Trip\\Day2\\Deep\\b.bin", 0, 6);
    if (!CopyFileW(VTestDllPath(), (f->plugin + L"\\vantrel.dll").c_str(), FALSE)) return 0;
    if (!StartSimPhone(&f->phone, FixturePhone, FixtureCode, address, f->phoneRoot)) return 0;
    WritePrivateProfileStringW(Widen(FixturePhone).c_str(), L"address", Widen(address).c_str(),
                               (f->plugin + L"\\vantrel.ini").c_str());
    // Paired once: the plug-in keeps the code.
    CliRun run = RunAt(*f, L"--answer " + Widen(FixtureCode) + L" ls \\" + Widen(FixturePhone));
    return run.exitCode == ExitOk;
}

// Every file and folder below folder, as "relative path" -> content ("/" for a folder).
static void CollectTree(const std::wstring& folder, const std::wstring& prefix, std::vector<std::pair<std::wstring, std::string>>* out) {
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    std::vector<std::pair<std::wstring, std::string>> here;
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring path = folder + L"\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            here.push_back({prefix + name + L"\\", "/"});
        } else {
            std::string bytes;
            ReadBytes(path, &bytes);
            here.push_back({prefix + name, bytes});
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
    std::sort(here.begin(), here.end());
    for (const auto& item : here) {
        out->push_back(item);
        if (item.second == "/") CollectTree(folder + L"\\" + item.first.substr(prefix.size(), item.first.size() - prefix.size() - 1), item.first, out);
    }
}

static int SameTree(const std::wstring& a, const std::wstring& b) {
    std::vector<std::pair<std::wstring, std::string>> x, y;
    CollectTree(a, L"", &x);
    CollectTree(b, L"", &y);
    if (x != y) printf("  trees differ: %ls (%d items) and %ls (%d items)\n", a.c_str(), (int)x.size(), b.c_str(), (int)y.size());
    return x == y && !x.empty();
}

static int CountFiles(const std::wstring& folder) {
    std::vector<std::pair<std::wstring, std::string>> items;
    CollectTree(folder, L"", &items);
    return (int)items.size();
}

TEST(ProgramCopiesTreesAndWildcardsThroughThePlugin) {
    CliPhoneFixture f;
    REQUIRE(StartFixture(&f, "127.0.15.1"));
    std::wstring phone = L"\\" + Widen(FixturePhone);

    // A tree of nested folders both ways, byte for byte (an empty folder and
    // an empty file included).
    CliRun run = RunAt(f, L"get -r \"" + phone + L"\\DCIM\\Trip\" back");
    CHECK_EQ(run.exitCode, ExitOk);
    CHECK(SameTree(f.phoneRoot + L"\\DCIM\\Trip", f.pc + L"\\back"));
    CHECK(strstr(run.err.c_str(), "get: 3 files, ") != NULL);
    CHECK(strstr(run.err.c_str(), "[3/3]") != NULL);
    // Not a console: plain lines, no redraws.
    CHECK(run.err.find('\r') == std::string::npos);
    run = RunAt(f, L"put -r back \"" + phone + L"\\Upload\"");
    CHECK_EQ(run.exitCode, ExitOk);
    CHECK(SameTree(f.pc + L"\\back", f.phoneRoot + L"\\Upload\\back"));
    // Again: every file exists now. A script without a choice fails with
    // "exists"; --skip-existing keeps them and succeeds.
    run = RunAt(f, L"put -r back \"" + phone + L"\\Upload\"");
    CHECK_EQ(run.exitCode, ExitExists);
    run = RunAt(f, L"--skip-existing put -r back \"" + phone + L"\\Upload\"");
    CHECK_EQ(run.exitCode, ExitOk);
    CHECK(strstr(run.err.c_str(), "3 kept") != NULL);

    // Wildcards in the last component, matched against one listing.
    struct Case {
        const wchar_t* pattern;
        int code;
        int files;
    } cases[] = {
        {L"NONE*", ExitNotFound, 0},
        {L"VID_?.mp4", ExitOk, 1},
        {L"img_*.JPG", ExitOk, 2},
        {L"*", ExitOk, 3},
    };
    int n = 0;
    for (const Case& c : cases) {
        std::wstring out = L"w" + std::to_wstring(n++);
        CreateDirectoryW((f.pc + L"\\" + out).c_str(), NULL);
        run = RunAt(f, L"get \"" + phone + L"\\DCIM\\Camera\\" + c.pattern + L"\" " + out);
        if (run.exitCode != c.code) printf("  for %ls\n", c.pattern);
        CHECK_EQ(run.exitCode, c.code);
        CHECK_EQ(CountFiles(f.pc + L"\\" + out), c.files);
    }
    // Several operands, and mput with a local wildcard in a shell whose
    // current folder is on the phone.
    run = RunAt(f, L"get \"" + phone + L"\\DCIM\\Camera\\IMG_1.jpg\" \"" + phone + L"\\DCIM\\Trip\\top.txt\" w0");
    CHECK_EQ(run.exitCode, ExitOk);
    CHECK_EQ(CountFiles(f.pc + L"\\w0"), 2);
    std::string script = "cd \"" + Narrow(phone.c_str()) + "\\Upload\"\nmkdir Many\ncd Many\nmput w2\\*.jpg\npwd\n";
    run = RunAt(f, L"", script.c_str());
    CHECK_EQ(run.exitCode, ExitOk);
    CHECK(strstr(run.out.c_str(), "\\Upload\\Many") != NULL);
    CHECK(SameTree(f.pc + L"\\w2", f.phoneRoot + L"\\Upload\\Many"));
    StopSimPhone(&f.phone);
}

TEST(ProgramDeletesFoldersOnlyWhenAsked) {
    CliPhoneFixture f;
    REQUIRE(StartFixture(&f, "127.0.15.2"));
    std::wstring trip = L"\\" + Widen(FixturePhone) + L"\\DCIM\\Trip";
    // Input is not a console: no question, and no delete without -r.
    CliRun run = RunAt(f, L"rm \"" + trip + L"\"");
    CHECK_EQ(run.exitCode, ExitUsage);
    CHECK(strstr(run.err.c_str(), "give -r") != NULL);
    CHECK(PathExists(f.phoneRoot + L"\\DCIM\\Trip\\Day1\\a.jpg"));
    CHECK_EQ(CountLogLines(&f.phone, " delete "), 0);
    // rmdir says what it does; rm -r of a file and a wildcard.
    run = RunAt(f, L"rmdir \"" + trip + L"\\Day2\"");
    CHECK_EQ(run.exitCode, ExitOk);
    CHECK(strstr(run.err.c_str(), "deleting folder") != NULL);
    CHECK(!PathExists(f.phoneRoot + L"\\DCIM\\Trip\\Day2"));
    run = RunAt(f, L"rm \"" + trip + L"\\*.txt\" \"" + trip + L"\\nothing*\"");
    CHECK_EQ(run.exitCode, ExitNotFound);
    CHECK(!PathExists(f.phoneRoot + L"\\DCIM\\Trip\\top.txt"));
    run = RunAt(f, L"rm -r \"" + trip + L"\"");
    CHECK_EQ(run.exitCode, ExitOk);
    CHECK(!PathExists(f.phoneRoot + L"\\DCIM\\Trip"));
    StopSimPhone(&f.phone);
}

TEST(ProgramListsEachFolderOnceAndCancelsPromptsAlike) {
    CliPhoneFixture f;
    REQUIRE(StartFixture(&f, "127.0.15.3"));
    std::string camera = Narrow((L"\\" + Widen(FixturePhone) + L"\\DCIM\\Camera").c_str());
    MakeFile(f.pc + L"\\a.txt", 100, 7);
    int before = CountLogLines(&f.phone, " list /DCIM/Camera ");
    // ls, then cd into the listed folder, puts into it and into a subfolder
    // it shows: the folder is listed once, by ls.
    std::string script = "cd \"" + camera + "\\..\"\nls Camera\ncd Camera\nput a.txt\nmkdir Sub\nput a.txt Sub\nls\n";
    CliRun run = RunAt(f, L"", script.c_str());
    CHECK_EQ(run.exitCode, ExitOk);
    // ls Camera and the final ls: two listings the user asked for, none more.
    CHECK_EQ(CountLogLines(&f.phone, " list /DCIM/Camera ") - before, 2);
    CHECK(PathExists(f.phoneRoot + L"\\DCIM\\Camera\\Sub\\a.txt"));

    // A cancelled pairing prompt: the same code whichever command asked.
    WritePrivateProfileStringW(Widen(FixturePhone).c_str(), L"code", NULL, (f.plugin + L"\\vantrel.ini").c_str());
    std::wstring cameraW = Widen(camera.c_str());
    const std::wstring commands[] = {L"ls \"" + cameraW + L"\"", L"cd \"" + cameraW + L"\"",
                                     L"get \"" + cameraW + L"\\*.jpg\"", L"rm \"" + cameraW + L"\\IMG_1.jpg\""};
    for (const std::wstring& command : commands) {
        run = RunAt(f, command);
        if (run.exitCode != ExitAborted) printf("  for %ls\n", command.c_str());
        CHECK_EQ(run.exitCode, ExitAborted);
    }
    CHECK(PathExists(f.phoneRoot + L"\\DCIM\\Camera\\IMG_1.jpg"));
    StopSimPhone(&f.phone);
}

// A sparse file of size bytes in folder, made natively (quick, and it takes
// no disk).
static int MakeSparseFile(const std::wstring& folder, const char* name, const char* size) {
    return RunNativeLineIn(folder, "truncate -s " + std::string(size) + " '" + name + "'");
}

// Runs one command in this process, with the CLI's own callbacks on a copy
// of the plug-in, cancelling at the first progress report past 0 % as
// Ctrl-C would.
static int RunCancelled(const CliPhoneFixture& f, const std::vector<std::wstring>& words) {
    wchar_t saved[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, saved);
    SetCurrentDirectoryW(f.pc.c_str());
    CliSession session;
    session.current = L"\\";
    session.overwrite = 0;
    session.skipExisting = 0;
    session.quit = 0;
    session.listings = CliListingCache();
    CliOptions options;
    options.recursive = 1;
    options.words = words;
    CliSetInteractive(0);
    CliCancelAtPercent(1);
    int code = CliRunCommand(&session, options);
    CliCancelAtPercent(-1);
    CliSetInteractive(-1);
    SetCurrentDirectoryW(saved);
    return code;
}

TEST(CancelledTreeCopyLeavesNoPartialFile) {
    CliPhoneFixture f;
    REQUIRE(StartFixture(&f, "127.0.15.4"));
    REQUIRE(CliLoadPlugin(f.plugin + L"\\vantrel.dll"));
    CliInitPlugin();
    std::wstring phone = L"\\" + Widen(FixturePhone);
    // Long enough that the plug-in reports progress between 0 and 100 %;
    // names sort the big file first, and the file after it is never copied.
    CreateDirectoryW((f.phoneRoot + L"\\DCIM\\Big").c_str(), NULL);
    REQUIRE(MakeSparseFile(f.phoneRoot + L"\\DCIM\\Big", "1 big.bin", "2G"));
    MakeFile(f.phoneRoot + L"\\DCIM\\Big\\2 small.bin", 1000, 9);
    CreateDirectoryW((f.pc + L"\\Big").c_str(), NULL);
    REQUIRE(MakeSparseFile(f.pc + L"\\Big", "1 big.bin", "2G"));
    MakeFile(f.pc + L"\\Big\\2 small.bin", 1000, 9);

    CHECK_EQ(RunCancelled(f, {L"get", phone + L"\\DCIM\\Big", L"got"}), ExitAborted);
    // The folder was made; neither the cancelled file, nor its .part file,
    // nor the file after it is there.
    CHECK(CliIsLocalFolder(f.pc + L"\\got"));
    CHECK_EQ(CountFiles(f.pc + L"\\got"), 0);

    CHECK_EQ(RunCancelled(f, {L"put", L"Big", phone + L"\\Upload"}), ExitAborted);
    // The phone notices the closed connection on its own time.
    for (int waited = 0; waited < 100 && CountLogLines(&f.phone, " put /Upload/Big/1 big.bin -> aborted") == 0; waited++) {
        Sleep(50);
    }
    CHECK_EQ(CountLogLines(&f.phone, " put /Upload/Big/1 big.bin -> aborted"), 1);
    CHECK(CliIsLocalFolder(f.phoneRoot + L"\\Upload\\Big"));
    std::vector<CliLocalEntry> left;
    CliListLocal(f.phoneRoot + L"\\Upload\\Big", &left);
    for (const CliLocalEntry& entry : left) printf("  left on the phone: %ls\n", entry.name.c_str());
    CHECK(left.empty());
    StopSimPhone(&f.phone);
}

TEST(TreeCopyRefusesDeviceNamesFromThePhone) {
    CliPhoneFixture f;
    REQUIRE(StartFixture(&f, "127.0.15.5"));
    std::wstring odd = f.phoneRoot + L"\\DCIM\\Odd";
    CreateDirectoryW(odd.c_str(), NULL);
    MakeFile(odd + L"\\fine.txt", 50, 10);
    // Made natively: under Wine these names would reach the devices.
    REQUIRE(RunNativeLineIn(odd, "touch nul CON.txt com1.log"));
    std::vector<CliLocalEntry> entries;  // names only: nothing is opened
    CliListLocal(odd, &entries);
    REQUIRE(entries.size() == 4);
    CliRun run = RunAt(f, L"get -r \"\\" + Widen(FixturePhone) + L"\\DCIM\\Odd\" got");
    // The plug-in's listing leaves such names out, so the copy sees only the
    // safe file (the program's own refusal of them is checked in
    // LocalNamesThatReachNoDevice).
    CHECK_EQ(run.exitCode, ExitOk);
    std::vector<CliLocalEntry> got;
    CliListLocal(f.pc + L"\\got", &got);
    CHECK_EQ(got.size(), 1u);
    // The safe file came; the plug-in was never asked for the others.
    std::string copied;
    CHECK(ReadBytes(f.pc + L"\\got\\fine.txt", &copied) && copied.size() == 50);
    CHECK_EQ(CountLogLines(&f.phone, " get /DCIM/Odd/fine.txt "), 1);
    CHECK_EQ(CountLogLines(&f.phone, " get /DCIM/Odd/nul"), 0);
    CHECK_EQ(CountLogLines(&f.phone, " get /DCIM/Odd/CON"), 0);
    CHECK_EQ(CountLogLines(&f.phone, " get /DCIM/Odd/com1"), 0);
    StopSimPhone(&f.phone);
}

TEST(MoveTreeDeletesOnlyWhatWasCopied) {
    CliPhoneFixture f;
    REQUIRE(StartFixture(&f, "127.0.15.6"));
    std::wstring phone = L"\\" + Widen(FixturePhone);
    std::wstring local = f.pc + L"\\Moved";
    // One target exists already: that file is neither replaced nor deleted
    // on the phone, so its folders stay too; everything else moves.
    CreateDirectoryW(local.c_str(), NULL);
    CreateDirectoryW((local + L"\\Trip").c_str(), NULL);
    CreateDirectoryW((local + L"\\Trip\\Day1").c_str(), NULL);
    WriteBytes(local + L"\\Trip\\Day1\\a.jpg", "old");
    CliRun run = RunAt(f, L"mv -r \"" + phone + L"\\DCIM\\Trip\" \"" + local + L"\\\\\"");
    CHECK_EQ(run.exitCode, ExitExists);
    std::string kept;
    CHECK(ReadBytes(local + L"\\Trip\\Day1\\a.jpg", &kept) && kept == "old");
    CHECK(PathExists(f.phoneRoot + L"\\DCIM\\Trip\\Day1\\a.jpg"));
    CHECK(!PathExists(f.phoneRoot + L"\\DCIM\\Trip\\top.txt"));
    CHECK(PathExists(local + L"\\Trip\\top.txt"));
    // The fully moved folders are gone from the phone; the one that still
    // holds a.jpg, and the top folder, stay.
    CHECK(!PathExists(f.phoneRoot + L"\\DCIM\\Trip\\Day2"));
    CHECK(!PathExists(f.phoneRoot + L"\\DCIM\\Trip\\Empty"));
    CHECK(PathExists(f.phoneRoot + L"\\DCIM\\Trip\\Day1"));

    // Back to the phone as a whole: the local tree goes.
    DeleteFileW((local + L"\\Trip\\Day1\\a.jpg").c_str());
    std::vector<std::pair<std::wstring, std::string>> before;
    CollectTree(local + L"\\Trip", L"", &before);
    run = RunAt(f, L"mv -r \"" + local + L"\\Trip\" \"" + phone + L"\\Upload\"");
    CHECK_EQ(run.exitCode, ExitOk);
    std::vector<std::pair<std::wstring, std::string>> after;
    CollectTree(f.phoneRoot + L"\\Upload\\Trip", L"", &after);
    CHECK(before == after && !after.empty());
    CHECK(!PathExists(local + L"\\Trip"));

    // Moving a folder at a phone's top level out of the phone is what the
    // plug-in refuses for the host too.
    run = RunAt(f, L"mv -r \"" + phone + L"\\Upload\" \"" + f.pc + L"\"");
    CHECK_EQ(run.exitCode, ExitNotSupported);
    CHECK(PathExists(f.phoneRoot + L"\\Upload\\Trip\\top.txt"));
    StopSimPhone(&f.phone);
}

TEST(HugeFolderIsListedOnceForEachCommand) {
    CliPhoneFixture f;
    REQUIRE(StartFixture(&f, "127.0.15.7"));
    std::wstring huge = f.phoneRoot + L"\\DCIM\\Huge";
    CreateDirectoryW(huge.c_str(), NULL);
    REQUIRE(RunNativeLineIn(huge, "seq -f 'entry_%06g.dat' 1 100000 | xargs touch"));
    MakeFile(f.pc + L"\\a.txt", 10, 11);
    std::string folder = Narrow((L"\\" + Widen(FixturePhone) + L"\\DCIM\\Huge").c_str());
    // One shell session: cd lists it; put, a wildcard get and a wildcard rm
    // use what cd learnt.
    std::string script = "cd \"" + folder + "\"\nput a.txt\nget entry_09999?.dat\nrm entry_00000?.dat\npwd\n";
    DWORD start = GetTickCount();
    CliRun run = RunAt(f, L"", script.c_str());
    printf("  shell session on 100000 entries: %lu ms\n", (unsigned long)(GetTickCount() - start));
    CHECK_EQ(run.exitCode, ExitOk);
    CHECK_EQ(CountLogLines(&f.phone, " list /DCIM/Huge "), 1);
    for (int i = 99990; i <= 99999; i++) CHECK(PathExists(f.pc + L"\\entry_0" + std::to_wstring(i) + L".dat"));
    CHECK(!PathExists(f.pc + L"\\entry_099989.dat"));
    CHECK(PathExists(f.phoneRoot + L"\\DCIM\\Huge\\a.txt"));
    CHECK(!PathExists(f.phoneRoot + L"\\DCIM\\Huge\\entry_000001.dat"));
    CHECK(PathExists(f.phoneRoot + L"\\DCIM\\Huge\\entry_000010.dat"));
    StopSimPhone(&f.phone);
}

TEST(ProgramLocalFolderCommands) {
    std::wstring folder = PrepareFolder(0);
    std::wstring sub = folder + L"\\sub dir";
    CreateDirectoryW(sub.c_str(), NULL);
    WriteBytes(sub + L"\\x.txt", "12345");
    WriteBytes(sub + L"\\y.bin", "1");
    CliRun run = RunProgram(ProgramFolder() + L"\\vantrel-cli.exe", L"--dll \"" + folder + L"\\vantrel.dll\"", folder,
                            "lcd \"sub dir\"\nlpwd\nlls\nlls *.txt\npwd\nlcd nul\n");
    CHECK_EQ(run.exitCode, ExitUsage);  // the last line: a device is no folder to go to
    CHECK(strstr(run.out.c_str(), "\\sub dir\r\n") != NULL || strstr(run.out.c_str(), "\\sub dir\n") != NULL);
    CHECK(strstr(run.out.c_str(), "file              5") != NULL);
    // lls lists both, lls *.txt one: three file lines in all.
    int lines = 0;
    for (size_t at = run.out.find("file "); at != std::string::npos; at = run.out.find("file ", at + 1)) lines++;
    CHECK_EQ(lines, 3);
    CHECK(strstr(run.out.c_str(), "\n\\\n") != NULL);
    CHECK(strstr(run.err.c_str(), "lcd: nul: unusable local path") != NULL);
}
