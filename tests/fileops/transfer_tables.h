// Table forms that the download and upload tests share: local paths that
// tell the plain form from the "\\?\" form, and cancels from the host's
// progress callback.
#pragma once

#include <stddef.h>
#include <string>

#include "plugin/host_interface.h"

// How a long local path is built. Under Wine both forms of a plain path
// reach the same file, so the shapes below make the two forms name
// different files (or one of them none).
enum LongPathShape {
    LongPathPlain,          // folders of letters: both forms name the same file
    LongPathThroughDotDot,  // base\x\..\...: only the plain form resolves ".."
    LongPathDottedFolder,   // ...\d.\file: the plain form drops the dot and names ...\d\file
    LongPathGivenPrefixed,  // the host already gives the "\\?\" form
};

struct LongLocalPath {
    std::wstring given;  // what the host passes, of exactly the asked length
    // The file that the path means under the long-path rule (the "\\?\" form
    // from 240 characters with a drive colon), in a form the test can open
    // as it is; empty when that form names no file.
    std::wstring meant;
    // The file that the other form names, when it is another file; else empty.
    std::wstring other;
};

// Builds a path of length characters under base that ends in "\" + fileName,
// in the given shape, with its folders created. Returns 1 on success.
int MakeLongLocalPath(const std::wstring& base, size_t length, LongPathShape shape, const std::wstring& fileName,
                      LongLocalPath* path);

// The folder part of a path: everything before its last backslash.
std::wstring FolderOf(const std::wstring& path);

// A row of a long-path table: a path of length characters in a shape, and
// what the transfer returns for it.
struct LongPathCase {
    const char* name;
    size_t length;
    LongPathShape shape;
    int expected;
    int expectContact;  // connections the phone accepts
};

// Cancels through the host's progress callback, the same in both
// directions. The progress call that cancels is the last one made.
struct CancelCase {
    const char* name;
    int emptyFile;      // an empty file, whose only reports are 0 % and 100 %
    int cancelAtCall;   // the progress call (1-based) that answers "cancel"
    int expectContact;  // connections the phone accepts
    int expected;
};

inline constexpr CancelCase TransferCancels[] = {
    {"cancel at 0 %", 0, 1, 0, ResultAborted},
    {"cancel during the transfer", 0, 2, 1, ResultAborted},
    // The answer to the final report comes when the work is done.
    {"cancel at the final report of an empty file", 1, 2, 1, ResultOk},
};
