#include "plugin/path_model.h"

int PathDepth(const WCHAR* hostPath) {
    if (hostPath == NULL) return 0;
    int depth = 0;
    int inComponent = 0;
    for (const WCHAR* p = hostPath; *p != 0; p++) {
        if (*p == L'\\') {
            inComponent = 0;
        } else if (!inComponent) {
            inComponent = 1;
            depth++;
        }
    }
    return depth;
}

int SplitPhonePath(const WCHAR* hostPath, WCHAR phoneName[PhoneNameSize], char phonePath[PhonePathSize]) {
    if (hostPath == NULL) return 0;
    const WCHAR* start = hostPath;
    while (*start == L'\\') start++;
    if (*start == 0) return 0;
    const WCHAR* end = start;
    while (*end != 0 && *end != L'\\') end++;

    // The rest, with slashes; "/" when nothing follows the phone name.
    WCHAR work[PhonePathWorkSize];
    int workLength = 0;
    if (*end == 0) {
        work[workLength++] = L'/';
    } else {
        for (const WCHAR* p = end; *p != 0; p++) {
            // A cut phone path could name another file on the phone.
            if (workLength >= PhonePathWorkSize - 1) return 0;
            work[workLength++] = (*p == L'\\') ? L'/' : *p;
        }
    }
    work[workLength] = 0;
    char converted[PhonePathSize];
    int bytes = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, work, -1, converted, PhonePathSize, NULL, NULL);
    if (bytes <= 0) return 0;

    int nameLength = 0;
    for (const WCHAR* p = start; p < end && nameLength < PhoneNameSize - 1; p++) phoneName[nameLength++] = *p;
    phoneName[nameLength] = 0;
    memcpy(phonePath, converted, (size_t)bytes);
    return 1;
}

void SanitizeName(WCHAR* name) {
    if (name[0] == 0) {
        lstrcpyW(name, L"phone");
        return;
    }
    for (WCHAR* p = name; *p != 0; p++) {
        WCHAR c = *p;
        if (c < 32 || c == L'\\' || c == L'/' || c == L':' || c == L'*' || c == L'?' || c == L'"' || c == L'<' ||
            c == L'>' || c == L'|' || c == L'[' || c == L']' || c == L'=') {
            *p = L'_';
        }
    }
}
