/*
 * Builds local paths of an exact length whose plain and prefixed forms may name different files,
 * and reports which file each form reaches. MakeLongLocalPath picks a recipe by shape, and
 * TakesLongForm decides whether a candidate lands in meant or in other. Folders are created here,
 * but the files are left to the caller. After a return of 0 the result may be partly filled.
 */
#include "transfer_tables.h"

#include <windows.h>

#include "fileops_support.h"

// Paths of 240 characters and more with a drive colon take the "\\?\" form.
static int TakesLongForm(const std::wstring& path) { return path.size() >= 240 && path.size() > 1 && path[1] == L':'; }

int MakeLongLocalPath(const std::wstring& base, size_t length, LongPathShape shape, const std::wstring& fileName,
                      LongLocalPath* path) {
    *path = LongLocalPath();
    const size_t tail = 1 + fileName.size();  // "\" + fileName
    if (shape == LongPathPlain) {
        path->given = MakeLongPath(base, length, fileName);
        path->meant = Prefixed(path->given);
    } else if (shape == LongPathGivenPrefixed) {
        // The prefix adds 4 characters, so 300 asked for means a plain path of 296.
        std::wstring plain = MakeLongPath(base, length - 4, fileName);
        if (plain.empty()) return 0;
        path->given = Prefixed(plain);
        path->meant = path->given;
    } else if (shape == LongPathThroughDotDot) {
        // base\x\..\<folders>\fileName, with x existing so that ".." resolves.
        if (!CreateDirectoryW(JoinPath(base, L"x").c_str(), NULL)) return 0;
        // "\x\.." adds 5 characters: 240 asked for leaves 235 for the path without the detour.
        std::wstring inner = MakeLongPath(base, length - 5, fileName);
        if (inner.empty()) return 0;
        path->given = base + L"\\x\\.." + inner.substr(base.size());
        // The "\\?\" form keeps ".." as a name, which no file has.
        (TakesLongForm(path->given) ? path->other : path->meant) = Prefixed(inner);
    } else {
        // base\...\d.\fileName beside base\...\d: the plain form reaches the second folder.
        std::wstring dotted = MakeLongPath(base, length - tail, L"d.");
        if (dotted.empty()) return 0;
        std::wstring undotted = dotted.substr(0, dotted.size() - 1);
        // Created through the prefixed form, because the plain form would drop the dot and make
        // "d" twice.
        if (!CreateDirectoryW(Prefixed(dotted).c_str(), NULL) || !CreateDirectoryW(Prefixed(undotted).c_str(), NULL)) {
            return 0;
        }
        path->given = dotted + L"\\" + fileName;
        std::wstring longForm = Prefixed(path->given);
        std::wstring plainForm = Prefixed(undotted + L"\\" + fileName);
        path->meant = TakesLongForm(path->given) ? longForm : plainForm;
        path->other = TakesLongForm(path->given) ? plainForm : longForm;
    }
    // Also catches an empty result of the plain shape, which has no check of its own.
    return !path->given.empty() && path->given.size() == length;
}

std::wstring FolderOf(const std::wstring& path) {
    size_t slash = path.rfind(L'\\');
    return slash == std::wstring::npos ? std::wstring() : path.substr(0, slash);
}
