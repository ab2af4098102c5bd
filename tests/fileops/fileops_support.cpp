/*
 * Gives the file-operation tests a common setup and a set of Win32 file helpers. A test loads a
 * host that remembers a phone, builds a script with the matching name and key, and hands
 * RunWithPhone the plug-in call to make while that phone listens. The PhoneRun that comes back is
 * compared with the expected results and bytes. Helpers that can fail say so through their return
 * value (0, -1 or empty), which leaves the verdict to the test.
 */
#include "fileops_support.h"

#include <stdio.h>

#include "vtest.h"

const wchar_t* const TestPhoneName = L"Pixel";
const char* const TestPhoneKey = "ABC123";

int LoadHostWithPhone(TestHost* host, const char* address, int which) {
    return HostLoadWithPhone(host, TestPhoneName, address, L"abc-123", which);
}

TestPhoneScript PhoneScript(const char* address, TestPhoneHandler handler, void* context, int connections) {
    return TestPhoneScriptFor(address, "Pixel", TestPhoneKey, connections, handler, context);
}

void AddBehaviour(TestPhoneScript* script, TestPhoneHandler handler, void* context) {
    // Building a whole script and keeping its first behaviour gives the added handler the same
    // name and key; script must already hold its address.
    TestPhoneScript one = PhoneScript(script->address.c_str(), handler, context);
    script->behaviours.push_back(one.behaviours[0]);
}

PhoneRun RunWithPhone(const TestPhoneScript& script, const std::function<int(void)>& call) {
    PhoneRun run;
    TestPhone* phone = TestPhoneStart(script);
    if (phone == NULL) {
        VTestFail(__FILE__, __LINE__, "the test phone did not start");
        return run;
    }
    // The call runs on this thread while the phone is up. If the phone did not start, the call is
    // never made and accepted stays -1 too.
    run.result = call();
    run.accepted = TestPhoneAccepted(phone);
    run.records = TestPhoneFinish(phone);
    return run;
}

std::vector<int> ProgressPercents(void) {
    std::vector<int> result;
    for (const HostCall& call : HostCallsOf(HostCallProgress)) result.push_back(call.value);
    return result;
}

uint64_t FileTimeOfWireTime(uint64_t ms) {
    const uint64_t epochFileTime = 116444736000000000ULL;  // 1970-01-01 in 100 ns steps since 1601
    // One millisecond is 10000 steps of 100 ns, so 1000 ms gives 116444736010000000.
    return ms * 10000 + epochFileTime;
}

std::wstring JoinPath(const std::wstring& folder, const std::wstring& name) { return folder + L"\\" + name; }

int FileHolds(const std::wstring& path, const std::string& bytes) {
    std::string got;
    return ReadBytes(path, &got) && got == bytes;
}

std::vector<std::wstring> PartFiles(const std::wstring& folder) {
    std::vector<std::wstring> result;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return result;
    do {
        std::wstring name = data.cFileName;
        // The length test must come first: size() - 5 is unsigned and would wrap for a short name
        // such as "..". The match is case-sensitive.
        if (name.size() >= 5 && name.compare(name.size() - 5, 5, L".part") == 0) result.push_back(name);
    } while (FindNextFileW(find, &data));
    FindClose(find);
    return result;
}

long long FileSizeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return -1;
    return ((long long)data.nFileSizeHigh << 32) | data.nFileSizeLow;
}

uint64_t WriteTimeOf(const std::wstring& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data)) return 0;
    return ((uint64_t)data.ftLastWriteTime.dwHighDateTime << 32) | data.ftLastWriteTime.dwLowDateTime;
}

int SetWriteTime(const std::wstring& path, uint64_t fileTime) {
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    FILETIME t = {(DWORD)fileTime, (DWORD)(fileTime >> 32)};
    int ok = SetFileTime(file, NULL, NULL, &t) != 0;
    CloseHandle(file);
    return ok;
}

uint64_t NowFileTime(void) {
    FILETIME t;
    GetSystemTimeAsFileTime(&t);
    return ((uint64_t)t.dwHighDateTime << 32) | t.dwLowDateTime;
}

std::wstring PartNameFor(const std::wstring& target) {
    wchar_t suffix[64];
    _snwprintf(suffix, 64, L".%lu_%lu.part", (unsigned long)GetCurrentProcessId(), (unsigned long)GetCurrentThreadId());
    // _snwprintf writes no terminator when the text fills the buffer, so the last place is set by
    // hand.
    suffix[63] = 0;
    return target + suffix;
}

std::wstring Prefixed(const std::wstring& path) { return L"\\\\?\\" + path; }

std::wstring MakeLongPath(const std::wstring& base, size_t totalLength, const std::wstring& fileName) {
    std::wstring path = base;
    // Each folder adds "\" and up to 200 characters; the last one takes what
    // is left before "\" + fileName.
    for (int folder = 0;; folder++) {
        // Tested before the subtraction below, which is unsigned and would wrap if the path were
        // already too long.
        if (path.size() + 1 + fileName.size() > totalLength) return L"";
        size_t left = totalLength - path.size() - 1 - fileName.size();
        if (left == 0) break;
        if (left < 2) return L"";  // a folder needs "\" and one character
        // With left at 202 the name would take 200 and strand 1, so it is cut to 199; the next
        // round then has left at 2, enough for a one-letter folder.
        size_t nameLength = left - 1 > 200 ? 200 : left - 1;
        // Never leave exactly one character for a later folder.
        if (left - 1 - nameLength == 1) nameLength--;
        path += L"\\" + std::wstring(nameLength, (wchar_t)(L'a' + folder % 26));
        if (!CreateDirectoryW(Prefixed(path).c_str(), NULL) && GetLastError() != ERROR_ALREADY_EXISTS) return L"";
    }
    path += L"\\" + fileName;
    return path.size() == totalLength ? path : L"";
}

std::string PatternBytes(size_t size, unsigned seed) {
    std::string bytes(size, '\0');
    // The + 1 keeps seed 0 from starting the generator at zero, where xor and shifts would yield
    // only zero bytes.
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; i++) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = (char)(x >> 24);
    }
    return bytes;
}

std::string RequestBytes(const TestPhoneRecord& record) {
    return std::string(record.request.begin(), record.request.end());
}

int WaitForFileSize(const std::wstring& path, long long size, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    // A file that does not exist yet counts as -1, so this also waits for it to appear. The
    // unsigned tick difference stays right when GetTickCount wraps.
    while (FileSizeOf(path) < size) {
        if (GetTickCount() - start > timeoutMs) return 0;
        Sleep(2);
    }
    return 1;
}

void ResetConnection(SOCKET s) {
    // Lingering switched on with a timeout of zero makes closesocket drop the connection with a
    // reset instead of an orderly close.
    linger abortive = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, (const char*)&abortive, sizeof abortive);
    closesocket(s);
}
