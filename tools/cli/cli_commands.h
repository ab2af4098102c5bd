// The commands of the command-line host, each a few plug-in calls made the
// way the host file manager makes them.
#pragma once

#include <string>
#include <vector>

#include "cli_args.h"

// What lasts between the commands of one shell session.
struct CliSession {
    std::wstring current;  // resolved host path of the current folder
    int overwrite;         // --overwrite on the program's command line
    int quit;              // set by exit
};

struct CliCommand {
    const char* name;
    int minOperands;
    int maxOperands;
    const char* usage;
    const char* summary;
    int (*run)(CliSession* session, const std::vector<std::wstring>& operands, int overwrite);
};

// The command of that name, or null.
const CliCommand* CliFindCommand(const std::wstring& name);

// Checks that words name a command with an acceptable number of operands.
// Returns ExitOk, or ExitUsage with a message in error.
int CliCheckCommand(const std::vector<std::wstring>& words, std::wstring* error);

// Runs options.words (command and operands) in the session. Returns the exit code.
int CliRunCommand(CliSession* session, const CliOptions& options);

void CliPrintHelp(void);

// The full local path a download of the remote file name goes to: with
// nothing typed, name in the current folder; when typed can only be a folder
// (a trailing separator) or is an existing folder, name inside it; otherwise
// typed itself. Returns 0 for a path that cannot be made full or is too long.
int CliLocalTarget(const std::wstring& typed, const std::wstring& name, std::wstring* target);
