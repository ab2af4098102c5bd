#include "robust_support.h"

#include <stdio.h>
#include <stdlib.h>

#include "handle_census.h"

// ---- Random numbers: splitmix64 ----

uint64_t RngNext(Rng* rng) {
    uint64_t z = (rng->state += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

uint32_t RngBelow(Rng* rng, uint32_t n) { return (uint32_t)(RngNext(rng) % n); }

int RngChance(Rng* rng, int percent) { return (int)RngBelow(rng, 100) < percent; }

std::string RngBytes(Rng* rng, size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; i++) bytes[i] = (char)(RngNext(rng) & 0xFF);
    return bytes;
}

uint64_t CaseSeed(uint64_t runSeed, uint64_t caseIndex) {
    Rng rng = {runSeed ^ (caseIndex * 0xD1B54A32D192ED03ULL)};
    return RngNext(&rng);
}

long EnvNumber(const char* name, long fallback) {
    char text[64];
    DWORD n = GetEnvironmentVariableA(name, text, sizeof text);
    return n > 0 && n < sizeof text ? strtol(text, NULL, 0) : fallback;
}

uint64_t RunSeed(const char* variable) {
    char text[64];
    DWORD n = GetEnvironmentVariableA(variable, text, sizeof text);
    if (n > 0 && n < sizeof text) return _strtoui64(text, NULL, 0);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    Rng rng = {(uint64_t)now.QuadPart ^ ((uint64_t)GetCurrentProcessId() << 32)};
    return RngNext(&rng);
}

// ---- The watchdog ----

enum { WatchdogSlots = 64 };
static CRITICAL_SECTION watchdogLock;
static struct WatchdogLockInit {
    WatchdogLockInit() { InitializeCriticalSection(&watchdogLock); }
} watchdogLockInit;
static std::string watchdogWhat[WatchdogSlots];
static DWORD watchdogSince[WatchdogSlots];
static int watchdogBusy[WatchdogSlots];
static DWORD watchdogLimit = 0;

static DWORD WINAPI WatchdogThread(void* argument) {
    (void)argument;
    for (;;) {
        Sleep(1000);
        EnterCriticalSection(&watchdogLock);
        DWORD now = GetTickCount();
        int fired = 0;
        for (int i = 0; i < WatchdogSlots; i++) fired = fired || (watchdogBusy[i] && now - watchdogSince[i] > watchdogLimit);
        if (fired) {
            printf("  WATCHDOG: a call has not returned within %lu ms\n", (unsigned long)watchdogLimit);
            for (int i = 0; i < WatchdogSlots; i++) {
                if (watchdogBusy[i]) {
                    printf("    slot %d, busy for %lu ms: %s\n", i, (unsigned long)(now - watchdogSince[i]),
                           watchdogWhat[i].c_str());
                }
            }
            fflush(stdout);
            TerminateProcess(GetCurrentProcess(), 3);
        }
        LeaveCriticalSection(&watchdogLock);
    }
    return 0;
}

void WatchdogStart(DWORD silentMs) {
    EnterCriticalSection(&watchdogLock);
    int first = watchdogLimit == 0;
    watchdogLimit = silentMs;
    LeaveCriticalSection(&watchdogLock);
    if (first) {
        HANDLE thread = CreateThread(NULL, 64 << 10, WatchdogThread, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        if (thread != NULL) CloseHandle(thread);
    }
}

void WatchdogBusy(int slot, const std::string& what) {
    if (slot < 0 || slot >= WatchdogSlots) return;
    EnterCriticalSection(&watchdogLock);
    watchdogWhat[slot] = what;
    watchdogSince[slot] = GetTickCount();
    watchdogBusy[slot] = 1;
    LeaveCriticalSection(&watchdogLock);
}

void WatchdogIdle(int slot) {
    if (slot < 0 || slot >= WatchdogSlots) return;
    EnterCriticalSection(&watchdogLock);
    watchdogBusy[slot] = 0;
    LeaveCriticalSection(&watchdogLock);
}

// ---- Process checks ----

long CountProcessHandles(void) {
    DWORD count = 0;
    if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return (long)count;
    // Wine answers 0 there; its system handle table holds the process's handles.
    std::vector<HandleRecord> census = TakeHandleCensus();
    return census.empty() ? -1 : (long)census.size();
}

int ValidateHeaps(void) {
    HANDLE heaps[256];
    DWORD count = GetProcessHeaps(256, heaps);
    int bad = 0;
    for (DWORD i = 0; i < count && i < 256; i++) {
        if (!HeapValidate(heaps[i], 0, NULL)) bad++;
    }
    return bad;
}

static void CollectPartFiles(const std::wstring& folder, std::vector<std::wstring>* found, int depth) {
    if (depth > 16) return;
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW((folder + L"\\*").c_str(), &data);
    if (find == INVALID_HANDLE_VALUE) return;
    do {
        std::wstring name = data.cFileName;
        if (name == L"." || name == L"..") continue;
        std::wstring path = folder + L"\\" + name;
        if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
            CollectPartFiles(path, found, depth + 1);
        } else if (name.size() >= 5 && _wcsicmp(name.c_str() + name.size() - 5, L".part") == 0) {
            found->push_back(path);
        }
    } while (FindNextFileW(find, &data));
    FindClose(find);
}

std::vector<std::wstring> FindPartFiles(const std::wstring& folder) {
    std::vector<std::wstring> found;
    CollectPartFiles(folder, &found, 0);
    return found;
}

// ---- Files ----

std::wstring MakeFolder(const std::wstring& parent, const wchar_t* name) {
    std::wstring path = parent + L"\\" + name;
    CreateDirectoryW(path.c_str(), NULL);
    return path;
}

// ---- Reference conversions ----

std::wstring DecodeUtf8(const std::string& bytes, int units) {
    // Decoded whole with its length given, then measured: Wine swallows the
    // terminator after a cut multi-byte sequence when the length is -1, and
    // cuts a surrogate pair at the end of a buffer that is too short.
    std::string text = bytes.substr(0, bytes.find('\0'));
    if (text.empty()) return L"";
    std::vector<WCHAR> out(text.size() + 1, 0);
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), out.data(), (int)text.size());
    if (n <= 0 || n > units) return L"";
    return std::wstring(out.data(), (size_t)n);
}

// Well-formed UTF-8 by the table of byte ranges in the Unicode standard
// (chapter 3, table 3-7), one row per kind of sequence.
static int IsWellFormedUtf8(const std::string& bytes) {
    struct Row {
        unsigned char low[4], high[4];
        int length;
    };
    static const Row rows[] = {
        {{0x00}, {0x7F}, 1},
        {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
        {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
        {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
        {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
        {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
        {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
        {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
        {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
    };
    size_t at = 0;
    while (at < bytes.size()) {
        int matched = 0;
        for (const Row& row : rows) {
            if (at + row.length > bytes.size()) continue;
            int inside = 1;
            for (int i = 0; i < row.length && inside; i++) {
                unsigned char b = (unsigned char)bytes[at + i];
                inside = b >= row.low[i] && b <= row.high[i];
            }
            if (inside) {
                at += row.length;
                matched = 1;
                break;
            }
        }
        if (!matched) return 0;
    }
    return 1;
}

int ListedEntryName(const std::string& bytes, std::wstring* name) {
    if (bytes.empty() || bytes.find('\0') != std::string::npos || !IsWellFormedUtf8(bytes)) return 0;
    std::wstring n = DecodeUtf8(bytes, 259);
    if (n.empty() || n == L"." || n == L"..") return 0;
    for (wchar_t c : n) {
        if (c < 32 || wcschr(L"/\\<>:\"|?*", c) != NULL) return 0;
    }
    if (n.back() == L'.' || n.back() == L' ') return 0;
    std::wstring base = n.substr(0, n.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    static const wchar_t* const devices[] = {
        L"CON",  L"PRN",  L"AUX",  L"NUL",  L"COM1", L"COM2", L"COM3", L"COM4", L"COM5", L"COM6",
        L"COM7", L"COM8", L"COM9", L"LPT1", L"LPT2", L"LPT3", L"LPT4", L"LPT5", L"LPT6", L"LPT7",
        L"LPT8", L"LPT9",
    };
    for (const wchar_t* device : devices) {
        if (base.size() == wcslen(device) && _wcsnicmp(base.c_str(), device, base.size()) == 0) return 0;
    }
    *name = n;
    return 1;
}

std::wstring SanitizedPhoneName(const std::string& bytes) {
    std::wstring name = DecodeUtf8(bytes, 63);
    if (name.empty()) return L"phone";
    for (size_t i = 0; i < name.size(); i++) {
        WCHAR c = name[i];
        if (c < 32 || wcschr(L"\\/:*?\"<>|[]=", c) != NULL) name[i] = L'_';
    }
    return name;
}
