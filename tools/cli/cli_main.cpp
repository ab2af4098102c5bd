// vantrel-cli: a command-line host for vantrel.dll. It loads the library and
// calls its exports the way the file manager does, one command at a time.
#include <windows.h>
#include <shellapi.h>

#include "cli_args.h"
#include "cli_commands.h"
#include "cli_console.h"
#include "cli_host.h"
#include "cli_result.h"

static int ProgramArguments(std::vector<std::wstring>* args) {
    int count = 0;
    LPWSTR* argv = CommandLineToArgvW(GetCommandLineW(), &count);
    if (argv == NULL) return 0;
    for (int i = 1; i < count; i++) args->push_back(argv[i]);
    // The array and its strings are one block, freed once after the strings were copied.
    LocalFree(argv);
    return 1;
}

static std::string RootName(void) {
    char name[64] = "";
    if (cliPlugin.FsGetDefRootName != NULL) cliPlugin.FsGetDefRootName(name, sizeof name);
    name[sizeof name - 1] = 0;
    return name[0] ? std::string(name) : std::string("Vantrel");
}

// Runs one line at a time until a command sets quit or the input ends, and returns the last code.
// A line that cannot be parsed counts as ExitUsage and the loop goes on; blank lines leave the
// code alone.
static int RunShell(CliSession* session) {
    int interactive = CliIsInteractive();
    std::string root = RootName();
    int lastCode = ExitOk;
    if (interactive) CliErr("Type help for the commands, exit to leave.\n");
    while (!session->quit) {
        if (interactive) CliOut("%s:%s> ", root.c_str(), CliUtf8(session->current).c_str());
        std::wstring line;
        if (!CliReadLine(&line)) break;
        std::vector<std::wstring> args;
        std::wstring error;
        CliOptions options;
        if (!CliSplitLine(line, &args, &error) || !CliParseArguments(args, CliLineShell, &options, &error)) {
            CliErr("vantrel-cli: %s\n", CliUtf8(error).c_str());
            lastCode = ExitUsage;
            continue;
        }
        // Queued before the test for words, so a line with nothing but answers still supplies them
        // for later commands.
        for (const std::wstring& answer : options.answers) CliQueueAnswer(answer);
        if (options.words.empty()) {
            if (options.help) CliPrintHelp();
            continue;
        }
        int code = CliRunCommand(session, options);
        // A command that sets quit does not replace the code: leaving after a failed rm still
        // returns the rm's code.
        if (!session->quit) lastCode = code;
    }
    if (interactive && !session->quit) CliOut("\n");
    return lastCode;
}

// Arguments, help and the command's operands are settled before the library is loaded, so usage
// errors and help work without it. A command on the line runs once and gives the exit code; with
// no words the shell runs instead, in a session that starts at the root.
int main(void) {
    CliConsoleStart();
    std::vector<std::wstring> args;
    if (!ProgramArguments(&args)) {
        CliErr("vantrel-cli: cannot read the command line\n");
        return ExitUsage;
    }
    CliOptions options;
    std::wstring error;
    if (!CliParseArguments(args, CliLineProgram, &options, &error)) {
        CliErr("vantrel-cli: %s (try vantrel-cli help)\n", CliUtf8(error).c_str());
        return ExitUsage;
    }
    if (options.help || (!options.words.empty() && options.words[0] == L"help")) {
        CliPrintHelp();
        return ExitOk;
    }
    if (!options.words.empty() && CliCheckCommand(options.words, &error) != ExitOk) {
        CliErr("vantrel-cli: %s (try vantrel-cli help)\n", CliUtf8(error).c_str());
        return ExitUsage;
    }
    // Queued before the plug-in starts, so that the answers are there for its first prompt.
    for (const std::wstring& answer : options.answers) CliQueueAnswer(answer);
    if (!CliLoadPlugin(options.dllPath)) return ExitNoPlugin;
    CliInitPlugin();
    CliInstallCtrlHandler();

    CliSession session;
    session.current = L"\\";
    session.overwrite = options.overwrite;
    session.skipExisting = options.skipExisting;
    session.quit = 0;
    session.listings = CliListingCache();
    if (!options.words.empty()) {
        CliOptions command = options;
        command.overwrite = 0;  // already in the session
        command.skipExisting = 0;
        return CliRunCommand(&session, command);
    }
    return RunShell(&session);
}
