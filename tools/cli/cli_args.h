// Command words, options and host paths of the command-line host.
// Everything here is pure text handling: no console, no plug-in.
#pragma once

#include <string>
#include <vector>

enum {
    // Longest host path handed to the plug-in, with terminator. The plug-in
    // converts at most 2047 characters after the phone name.
    CliPathSize = 2048,
};

// What one command line (the program's own, or one line of the shell) asks for.
struct CliOptions {
    std::wstring dllPath;              // --dll PATH; empty: vantrel.dll beside the program
    std::vector<std::wstring> answers; // --answer TEXT, in the order given
    int overwrite;                     // --overwrite
    int skipExisting;                  // --skip-existing
    int recursive;                     // -r or --recursive
    int help;                          // --help or -h
    std::vector<std::wstring> words;   // the command and its operands
};

// Where a command line comes from: the program's own arguments may name the
// plug-in library, a line typed into the shell may not (it is loaded already).
enum { CliLineProgram = 0, CliLineShell = 1 };

// Splits one shell line into words at blanks. Double quotes group blanks into
// a word and are removed ("My Phone" or My" "Phone); "" is an empty word.
// Backslashes are path separators, never escapes. Returns 0 and sets error
// when a quote is left open.
int CliSplitLine(const std::wstring& line, std::vector<std::wstring>* words, std::wstring* error);

// Sorts arguments into options and words. Options may stand anywhere; "--"
// ends them, so a later word that starts with "--" is a name. Returns 0 and
// sets error for an unknown option, an option without its value, or --dll in
// a shell line.
int CliParseArguments(const std::vector<std::wstring>& args, int lineKind, CliOptions* options,
                      std::wstring* error);

// Resolves a path typed by the user against the current folder, the way the
// host builds its paths: "\" is the plug-in root, components are separated by
// backslashes (a slash counts as one too), "." stays, ".." goes up one level
// and never above the root, empty components vanish. current must be a
// resolved path. The result is "\" or "\A\B" without a trailing backslash.
// Returns 0 when the result does not fit CliPathSize.
int CliResolvePath(const std::wstring& current, const std::wstring& input, std::wstring* resolved);

// The folder that holds a resolved path ("\" for "\" and for a phone).
std::wstring CliParentPath(const std::wstring& resolved);

// The last component of a path, local or remote ("" for "\" or "C:\").
std::wstring CliBaseName(const std::wstring& path);

// Nonzero when a typed path can only mean a folder: it ends with a separator,
// or its last component is "." or "..".
int CliNamesFolder(const std::wstring& input);

// Number of components of a resolved path.
int CliDepth(const std::wstring& resolved);

// Joins a resolved folder and a name.
std::wstring CliJoin(const std::wstring& folder, const std::wstring& name);

// Nonzero when a name holds a wildcard (* or ?).
int CliHasWildcard(const std::wstring& name);

// Matches a name against a pattern of * (any run, also empty) and ? (one
// character), without regard to letter case, as Windows users expect.
int CliMatchWildcard(const std::wstring& pattern, const std::wstring& name);
