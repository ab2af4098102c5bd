/*
 * Decides whether a local name or path may be written to, and reads local folders for listings and
 * typed wildcards. The name check takes one component and the path check a full path; both come
 * down to the same device test. A typed wildcard is made full first, then split into folder and
 * last component, and a find loop reads the folder and applies the pattern. Relative input depends
 * on the process's current folder at the time of the call.
 */
#include "cli_local.h"

#include "cli_args.h"

static int IsDeviceBase(const std::wstring& name) {
    // Windows (and Wine) take the part before the first dot, without trailing
    // blanks, as the device: "nul.txt" and "com1 .log" are devices too.
    size_t end = name.find(L'.');
    std::wstring base = name.substr(0, end);
    while (!base.empty() && base.back() == L' ') base.pop_back();
    if (base.size() < 3 || base.size() > 7) return 0;
    std::wstring upper;
    for (wchar_t c : base) upper.push_back(c >= L'a' && c <= L'z' ? (wchar_t)(c - 32) : c);
    static const wchar_t* const fixed[] = {L"CON", L"PRN", L"AUX", L"NUL", L"CONIN$", L"CONOUT$", L"CLOCK$"};
    for (const wchar_t* device : fixed) {
        if (upper == device) return 1;
    }
    // Exactly four characters, so lpt (3) and com10 (5) remain ordinary names.
    if (upper.size() == 4 && (upper.compare(0, 3, L"COM") == 0 || upper.compare(0, 3, L"LPT") == 0)) {
        wchar_t digit = upper[3];
        // Superscript digits count as well on Windows.
        return (digit >= L'0' && digit <= L'9') || digit == 0x00B9 || digit == 0x00B2 || digit == 0x00B3;
    }
    return 0;
}

int CliIsSafeLocalName(const std::wstring& name) {
    if (name.empty() || name == L"." || name == L"..") return 0;
    if (name.size() >= MAX_PATH) return 0;
    for (wchar_t c : name) {
        if (c < 32 || wcschr(L"<>:\"/\\|?*", c) != NULL) return 0;
    }
    // Windows drops trailing dots and blanks when it opens a file, so the file made would have
    // another name than the one asked for.
    if (name.back() == L'.' || name.back() == L' ') return 0;
    return !IsDeviceBase(name);
}

int CliIsSafeLocalPath(const std::wstring& full) {
    // Must come before the network branch, as these forms begin with two backslashes too: there
    // \\.\nul would have no separator after its share and be accepted.
    if (full.compare(0, 4, L"\\\\.\\") == 0 || full.compare(0, 4, L"\\\\?\\") == 0) return 0;
    size_t start = 0;
    // The drive ("C:") or the server and share of a network path are no names.
    if (full.size() >= 2 && full[1] == L':') {
        start = 2;
    } else if (full.compare(0, 2, L"\\\\") == 0) {
        size_t server = full.find(L'\\', 2);
        size_t share = server == std::wstring::npos ? server : full.find(L'\\', server + 1);
        if (share == std::wstring::npos) return 1;
        // For \\server\share\a.jpg this is index 14, the separator before a.jpg.
        start = share;
    }
    while (start < full.size()) {
        while (start < full.size() && (full[start] == L'\\' || full[start] == L'/')) start++;
        size_t end = full.find_first_of(L"\\/", start);
        if (end == std::wstring::npos) end = full.size();
        if (end > start) {
            std::wstring part = full.substr(start, end - start);
            if (IsDeviceBase(part) || part.find(L':') != std::wstring::npos) return 0;
        }
        start = end;
    }
    return 1;
}

int CliFullLocalPath(const std::wstring& input, std::wstring* full) {
    wchar_t buffer[CliPathSize];
    DWORD n = GetFullPathNameW(input.c_str(), CliPathSize, buffer, NULL);
    // When the buffer is too small the call returns the size it needs, so a large n means failure,
    // and full stays as it was.
    if (n == 0 || n >= CliPathSize) return 0;
    full->assign(buffer, n);
    return 1;
}

int CliIsLocalFolder(const std::wstring& path) {
    DWORD attributes = GetFileAttributesW(path.c_str());
    // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing path would
    // count as a folder.
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY);
}

std::wstring CliJoinLocal(const std::wstring& folder, const std::wstring& name) {
    if (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) return folder + name;
    return folder + L"\\" + name;
}

// Lists entries of folder whose names match pattern (every entry for "*").
static int ListMatching(const std::wstring& folder, const std::wstring& pattern, std::vector<CliLocalEntry>* entries) {
    entries->clear();
    // Asks for every name and leaves the pattern to the loop, as the system's own matching also
    // tries short 8.3 names: *.htm could bring in page.html.
    std::wstring search = CliJoinLocal(folder, L"*");
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(search.c_str(), &data);
    // An empty drive root has no dot entries, so nothing is found at all; that is an empty folder,
    // not an error.
    if (find == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_FILE_NOT_FOUND;
    do {
        data.cFileName[MAX_PATH - 1] = 0;
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        if (pattern != L"*" && !CliMatchWildcard(pattern, name)) continue;
        CliLocalEntry entry;
        entry.name = name;
        entry.folder = (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
        entry.size = ((unsigned long long)data.nFileSizeHigh << 32) | data.nFileSizeLow;
        entry.time = data.ftLastWriteTime;
        entries->push_back(entry);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return 1;
}

int CliListLocal(const std::wstring& folder, std::vector<CliLocalEntry>* entries) {
    if (!CliIsLocalFolder(folder)) return 0;
    return ListMatching(folder, L"*", entries);
}

int CliExpandLocal(const std::wstring& typed, std::vector<std::wstring>* paths) {
    paths->clear();
    std::wstring full;
    if (!CliFullLocalPath(typed, &full)) return 0;
    std::wstring name = CliBaseName(full);
    // Without a wildcard the path is returned unchecked and may not exist; a wildcard that matches
    // nothing gives 1 and an empty list.
    if (!CliHasWildcard(name)) {
        paths->push_back(full);
        return 1;
    }
    std::wstring folder = full.substr(0, full.size() - name.size());
    std::vector<CliLocalEntry> entries;
    if (!ListMatching(folder, name, &entries)) return 0;
    for (const CliLocalEntry& entry : entries) paths->push_back(CliJoinLocal(folder, entry.name));
    return 1;
}

std::wstring CliLocalCurrent(void) {
    wchar_t buffer[CliPathSize];
    DWORD n = GetCurrentDirectoryW(CliPathSize, buffer);
    if (n == 0 || n >= CliPathSize) return std::wstring();
    return std::wstring(buffer, n);
}
