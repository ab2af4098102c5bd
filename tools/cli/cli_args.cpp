/*
 * Turns typed text into words, options and normalized paths, working on strings alone.
 * CliSplitLine cuts a line into the word list that CliParseArguments then sorts into a CliOptions.
 * The path functions share one normal form, "\" or "\A\B", which CliResolvePath produces and which
 * CliParentPath, CliDepth and CliJoin build on. Functions that can fail return 0, and the two that
 * parse command text also fill an error string.
 */
#include "cli_args.h"

#include <windows.h>

static int IsBlank(wchar_t c) { return c == L' ' || c == L'\t' || c == L'\r' || c == L'\n'; }

static int IsSeparator(wchar_t c) { return c == L'\\' || c == L'/'; }

int CliSplitLine(const std::wstring& line, std::vector<std::wstring>* words, std::wstring* error) {
    words->clear();
    size_t i = 0;
    size_t n = line.size();
    while (i < n) {
        while (i < n && IsBlank(line[i])) i++;
        // Without this test a line that ends in blanks would gain an empty word at its end.
        if (i >= n) break;
        std::wstring word;
        int quoted = 0;
        // The first character is known not to be blank, so the loop runs at least once, and ""
        // reaches push_back below as an empty word. A blank ends the word only outside quotes.
        while (i < n && (quoted || !IsBlank(line[i]))) {
            if (line[i] == L'"') {
                quoted = !quoted;
            } else {
                word.push_back(line[i]);
            }
            i++;
        }
        if (quoted) {
            *error = L"a double quote is not closed";
            // Drops the words gathered before the open quote, so a failed split leaves an empty
            // list.
            words->clear();
            return 0;
        }
        words->push_back(word);
    }
    return 1;
}

// Matches "--name" and "--name=value". Returns 1 for the bare form, 2 for the
// form with a value (then *value is set), 0 for no match.
static int MatchOption(const std::wstring& arg, const wchar_t* name, std::wstring* value) {
    std::wstring full = std::wstring(L"--") + name;
    if (arg == full) return 1;
    // The size test comes first so that the index of "=" is in range. Requiring "=" there keeps
    // "--dllx" from matching "dll", while "--dll=" matches with an empty value.
    if (arg.size() > full.size() && arg.compare(0, full.size(), full) == 0 && arg[full.size()] == L'=') {
        *value = arg.substr(full.size() + 1);
        return 2;
    }
    return 0;
}

// Takes the value of an option that needs one, from "--name=value" or from
// the next argument.
static int TakeValue(const std::vector<std::wstring>& args, size_t* i, int form, const std::wstring& inline_value,
                     std::wstring* value, std::wstring* error) {
    // Moves *i onto the consumed argument, so the loop in CliParseArguments does not read it
    // again. The next argument is taken whatever it looks like: "--answer -r" gives the answer
    // "-r".
    if (form == 2) {
        *value = inline_value;
        return 1;
    }
    if (*i + 1 >= args.size()) {
        *error = args[*i] + L" needs a value";
        return 0;
    }
    *i += 1;
    *value = args[*i];
    return 1;
}

int CliParseArguments(const std::vector<std::wstring>& args, int lineKind, CliOptions* options,
                      std::wstring* error) {
    *options = CliOptions();
    int optionsEnded = 0;
    for (size_t i = 0; i < args.size(); i++) {
        const std::wstring& arg = args[i];
        // The size test guards arg[0] against an empty quoted word. One-character arguments, a
        // lone "-" among them, are words.
        if (optionsEnded || arg.size() < 2 || arg[0] != L'-' || arg == L"-") {
            options->words.push_back(arg);
            continue;
        }
        if (arg == L"--") {
            optionsEnded = 1;
            continue;
        }
        std::wstring inlineValue;
        int form;
        if ((form = MatchOption(arg, L"dll", &inlineValue)) != 0) {
            if (lineKind != CliLineProgram) {
                *error = L"--dll is only accepted on the program's command line";
                return 0;
            }
            if (!TakeValue(args, &i, form, inlineValue, &options->dllPath, error)) return 0;
            // "--dll=" gets through TakeValue with an empty value, which in CliOptions would read
            // as no --dll at all.
            if (options->dllPath.empty()) {
                *error = L"--dll needs a path";
                return 0;
            }
        } else if ((form = MatchOption(arg, L"answer", &inlineValue)) != 0) {
            std::wstring answer;
            if (!TakeValue(args, &i, form, inlineValue, &answer, error)) return 0;
            options->answers.push_back(answer);
        } else if (MatchOption(arg, L"overwrite", &inlineValue) == 1) {
            // A form with a value returns 2, not 1, so "--overwrite=1" falls through to the
            // unknown option error.
            options->overwrite = 1;
        } else if (MatchOption(arg, L"skip-existing", &inlineValue) == 1) {
            options->skipExisting = 1;
        } else if (MatchOption(arg, L"recursive", &inlineValue) == 1 || arg == L"-r") {
            options->recursive = 1;
        } else if (MatchOption(arg, L"help", &inlineValue) == 1 || arg == L"-h") {
            options->help = 1;
        } else {
            *error = L"unknown option " + arg;
            return 0;
        }
    }
    // Tested after the loop, so the order of the two options does not matter.
    if (options->overwrite && options->skipExisting) {
        *error = L"--overwrite and --skip-existing exclude each other";
        return 0;
    }
    return 1;
}

// Appends to parts without clearing it. Runs of separators yield nothing: "\A//B\" gives "A" and
// "B".
static void SplitComponents(const std::wstring& path, std::vector<std::wstring>* parts) {
    size_t i = 0;
    while (i < path.size()) {
        while (i < path.size() && IsSeparator(path[i])) i++;
        size_t start = i;
        while (i < path.size() && !IsSeparator(path[i])) i++;
        if (i > start) parts->push_back(path.substr(start, i - start));
    }
}

int CliResolvePath(const std::wstring& current, const std::wstring& input, std::wstring* resolved) {
    std::vector<std::wstring> parts;
    // A leading separator makes the input absolute and current is ignored. Otherwise "..\Music"
    // typed in "\Pixel\DCIM" starts from Pixel, DCIM, drops DCIM and ends as "\Pixel\Music".
    if (input.empty() || !IsSeparator(input[0])) SplitComponents(current, &parts);
    std::vector<std::wstring> typed;
    SplitComponents(input, &typed);
    for (const std::wstring& part : typed) {
        if (part == L".") continue;
        if (part == L"..") {
            if (!parts.empty()) parts.pop_back();
            continue;
        }
        parts.push_back(part);
    }
    std::wstring result;
    for (const std::wstring& part : parts) result += L"\\" + part;
    if (result.empty()) result = L"\\";
    // Leaves room for the terminator: 2047 characters pass, 2048 fail. On failure *resolved keeps
    // its old value.
    if (result.size() >= CliPathSize) return 0;
    *resolved = result;
    return 1;
}

std::wstring CliParentPath(const std::wstring& resolved) {
    size_t last = resolved.find_last_of(L'\\');
    // In "\A" the last backslash is at 0, and cutting there would give an empty string instead of
    // the root.
    if (last == std::wstring::npos || last == 0) return L"\\";
    return resolved.substr(0, last);
}

std::wstring CliBaseName(const std::wstring& path) {
    size_t end = path.size();
    while (end > 0 && IsSeparator(path[end - 1])) end--;
    // Stopping at a colon keeps the drive out of the name: "C:x" gives "x", and "C:\", cut to "C:"
    // above, gives "".
    size_t start = end;
    while (start > 0 && !IsSeparator(path[start - 1]) && path[start - 1] != L':') start--;
    return path.substr(start, end - start);
}

int CliNamesFolder(const std::wstring& input) {
    if (input.empty()) return 0;
    // Must come before CliBaseName, which strips trailing separators and would turn "A\" into a
    // plain "A".
    if (IsSeparator(input[input.size() - 1])) return 1;
    std::wstring last = CliBaseName(input);
    return last == L"." || last == L"..";
}

int CliDepth(const std::wstring& resolved) {
    std::vector<std::wstring> parts;
    SplitComponents(resolved, &parts);
    return (int)parts.size();
}

std::wstring CliJoin(const std::wstring& folder, const std::wstring& name) {
    // The root already ends in a backslash, so the general form below would double it.
    if (folder.empty() || folder == L"\\") return L"\\" + name;
    return folder + L"\\" + name;
}

int CliHasWildcard(const std::wstring& name) { return name.find_first_of(L"*?") != std::wstring::npos; }

static wchar_t FoldCase(wchar_t c) {
    // CharUpperW on one character: its argument is the character itself
    // when the high word is zero.
    return (wchar_t)(ULONG_PTR)CharUpperW((LPWSTR)(ULONG_PTR)c);
}

int CliMatchWildcard(const std::wstring& pattern, const std::wstring& name) {
    // Greedy matching with one backtrack point: the last * seen. Linear in
    // practice, and never recursive, whatever a phone's names look like.
    size_t p = 0, n = 0;
    size_t starP = std::wstring::npos, starN = 0;
    while (n < name.size()) {
        // Tested before the literal comparison, so a * in the pattern acts as a wildcard even
        // where the name holds a * itself.
        if (p < pattern.size() && pattern[p] == L'*') {
            starP = p++;
            starN = n;
        } else if (p < pattern.size() && (pattern[p] == L'?' || FoldCase(pattern[p]) == FoldCase(name[n]))) {
            p++;
            n++;
        } else if (starP != std::wstring::npos) {
            // Lets the last * swallow one more character and retries after it. For "*ab" against
            // "aab", b fails against the second a, so matching restarts at n = 1 and succeeds.
            p = starP + 1;
            n = ++starN;
        } else {
            return 0;
        }
    }
    while (p < pattern.size() && pattern[p] == L'*') p++;
    // Nothing but stars may be left over: "a*" matches "a", "a?" does not.
    return p == pattern.size();
}
