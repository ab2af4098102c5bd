// The commands of the command-line host, each a few plug-in calls made the
// way the host file manager makes them.
#pragma once

#include <string>
#include <vector>

#include "cli_args.h"
#include "cli_listing.h"
#include "plugin/host_interface.h"

// Operation codes of the notices sent around every command that changes
// something. 2, 3, 6 and 7 are the codes whose notices the plug-in turns into
// its move guard; the delete guard's code is the plug-in's own.
enum {
    OpCopy = 2,
    OpMove = 3,
    OpMakeDir = 5,
    OpDownload = 6,
    OpUpload = 7,
    OpDelete = OperationDelete,
};

// What lasts between the commands of one shell session.
struct CliSession {
    std::wstring current;       // resolved host path of the current folder
    int overwrite;              // --overwrite on the program's command line
    int skipExisting;           // --skip-existing on the program's command line
    int quit;                   // set by exit
    CliListingCache listings;   // the last listing, reused while it is fresh
};

// The options of one command.
struct CliFlags {
    int overwrite;
    int skipExisting;
    int recursive;
};

enum { CliAnyCount = 1000000 };

struct CliCommand {
    const char* name;
    int minOperands;
    int maxOperands;
    const char* usage;
    const char* summary;
    int (*run)(CliSession* session, const std::vector<std::wstring>& operands, const CliFlags& flags);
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
// typed itself. Returns 0 for a path that cannot be made full, is too long,
// or names a device.
int CliLocalTarget(const std::wstring& typed, const std::wstring& name, std::wstring* target);
