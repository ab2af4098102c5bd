#include "plugin/windows_names.h"

#include <wchar.h>

static int IsForbiddenCharacter(WCHAR c) { return c < 32 || wcschr(L"<>:\"|?*", c) != NULL; }

static WCHAR UpperAscii(WCHAR c) { return (c >= L'a' && c <= L'z') ? (WCHAR)(c - L'a' + L'A') : c; }

// The device is named by the part before the first dot, with trailing spaces
// ignored: "nul", "NUL.txt" and "nul .tar.gz" all reach the null device.
static int IsDeviceName(const WCHAR* name) {
    size_t length = 0;
    while (name[length] != 0 && name[length] != L'.') length++;
    while (length > 0 && name[length - 1] == L' ') length--;
    WCHAR base[5];
    if (length < 3 || length > 4) return 0;
    for (size_t i = 0; i < length; i++) base[i] = UpperAscii(name[i]);
    base[length] = 0;
    if (length == 3) {
        return wcscmp(base, L"CON") == 0 || wcscmp(base, L"PRN") == 0 || wcscmp(base, L"AUX") == 0 ||
               wcscmp(base, L"NUL") == 0;
    }
    int numbered = wcsncmp(base, L"COM", 3) == 0 || wcsncmp(base, L"LPT", 3) == 0;
    return numbered && base[3] >= L'1' && base[3] <= L'9';
}

static int HoldsForbiddenCharacter(const WCHAR* name) {
    for (const WCHAR* p = name; *p != 0; p++) {
        if (IsForbiddenCharacter(*p)) return 1;
    }
    return 0;
}

int IsNameWindowsCannotHold(const WCHAR* name) {
    size_t length = wcslen(name);
    if (length > 0 && (name[length - 1] == L'.' || name[length - 1] == L' ')) return 1;
    return HoldsForbiddenCharacter(name) || IsDeviceName(name);
}

int IsLocalNameRefused(const WCHAR* localPath) {
    const WCHAR* last = localPath;
    for (const WCHAR* p = localPath; *p != 0; p++) {
        if (*p == L'\\' || *p == L'/') last = p + 1;
    }
    // The same rule as for names from the phone: a trailing dot or space is
    // dropped by the plain form and kept by the "\\?\" form, so the two would
    // reach different files.
    return IsNameWindowsCannotHold(last);
}
