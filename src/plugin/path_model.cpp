/*
 * Splits host paths into a phone name and a UTF-8 phone path, and decides which names can stand
 * for a phone. SplitPhonePath stores the name before it looks at the rest and writes the phone
 * path only after the whole conversion has succeeded. SanitizeName and IsSafePhoneName share one
 * character test, so a name that passes the second is left unchanged by the first.
 */
#include "plugin/path_model.h"

#include <string.h>
#include <wchar.h>

int PathDepth(const WCHAR* hostPath) {
    if (hostPath == NULL) return 0;
    int depth = 0;
    int inComponent = 0;
    for (const WCHAR* p = hostPath; *p != 0; p++) {
        if (*p == L'\\') {
            inComponent = 0;
        } else if (!inComponent) {
            // A component counts at its first character, so repeated or trailing backslashes add
            // nothing: "\\Pixel\DCIM\" gives 2.
            inComponent = 1;
            depth++;
        }
    }
    return depth;
}

static void SetRefusal(int* refusal, int why) {
    if (refusal != NULL) *refusal = why;
}

int SplitPhonePath(const WCHAR* hostPath, WCHAR phoneName[PhoneNameSize], char phonePath[PhonePathSize],
                   int* refusal) {
    // Set first for the two early returns below; it also stays there on success, so callers must
    // go by the return value.
    SetRefusal(refusal, SplitNoPhoneName);
    if (hostPath == NULL) return 0;
    const WCHAR* start = hostPath;
    while (*start == L'\\') start++;
    if (*start == 0) return 0;
    const WCHAR* end = start;
    while (*end != 0 && *end != L'\\') end++;
    if (end - start > PhoneNameSize - 1) {
        SetRefusal(refusal, SplitNameTooLong);
        return 0;
    }
    wmemcpy(phoneName, start, (size_t)(end - start));
    phoneName[end - start] = 0;

    // The rest, with slashes; "/" when nothing follows the phone name.
    WCHAR work[PhonePathWorkSize];
    int workLength = 0;
    if (*end == 0) {
        work[workLength++] = L'/';
    } else {
        for (const WCHAR* p = end; *p != 0; p++) {
            if (workLength >= PhonePathWorkSize - 1) {
                SetRefusal(refusal, SplitRestTooLong);
                return 0;
            }
            work[workLength++] = (*p == L'\\') ? L'/' : *p;
        }
    }
    work[workLength] = 0;
    char converted[PhonePathSize];
    // Length -1 converts the terminator too, so bytes includes it. At most 2047 units of up to 3
    // bytes each and the terminator make 6142 bytes, which fits.
    int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, work, -1, converted, PhonePathSize, NULL, NULL);
    if (bytes <= 0) {
        SetRefusal(refusal, SplitRestNotConvertible);
        return 0;
    }
    memcpy(phonePath, converted, (size_t)bytes);
    return 1;
}

// The characters that no phone name may hold: a section name of the settings
// file, a folder of the root and a component of a host path all come from it.
static int IsReplacedInPhoneName(WCHAR c) { return c < 32 || wcschr(L"\\/:*?\"<>|[]=", c) != NULL; }

void SanitizeName(WCHAR* name) {
    if (name[0] == 0) {
        lstrcpyW(name, L"phone");
        return;
    }
    for (WCHAR* p = name; *p != 0; p++) {
        if (IsReplacedInPhoneName(*p)) *p = L'_';
    }
}

int IsSafePhoneName(const WCHAR* name) {
    size_t length = wcslen(name);
    if (length == 0 || length > PhoneNameSize - 1) return 0;
    for (size_t i = 0; i < length; i++) {
        if (IsReplacedInPhoneName(name[i])) return 0;
    }
    return 1;
}
