/*
 * Supplies what the robustness tests share: repeatable random data, a watchdog against hangs, and
 * checks of what a run leaves in the process and on disk. A generated run takes one seed from the
 * environment or the clock and prints it, and each case derives its own seed from that, so a
 * single case can be repeated. Test threads mark numbered slots busy or idle under one lock, and a
 * background thread ends the process when a slot stays busy past the limit.
 */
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

// n must not be 0, as the remainder would be undefined.
uint32_t RngBelow(Rng* rng, uint32_t n) { return (uint32_t)(RngNext(rng) % n); }

int RngChance(Rng* rng, int percent) { return (int)RngBelow(rng, 100) < percent; }

// Uses one full draw per byte, so 1000 bytes move the state on by 1000 steps; drawing fewer would
// change all later values of the same seed.
std::string RngBytes(Rng* rng, size_t count) {
    std::string bytes(count, '\0');
    for (size_t i = 0; i < count; i++) bytes[i] = (char)(RngNext(rng) & 0xFF);
    return bytes;
}

// Depends only on the run seed and the index, so a case can be replayed without running those
// before it.
uint64_t CaseSeed(uint64_t runSeed, uint64_t caseIndex) {
    Rng rng = {runSeed ^ (caseIndex * 0xD1B54A32D192ED03ULL)};
    return RngNext(&rng);
}

long EnvNumber(const char* name, long fallback) {
    char text[64];
    DWORD n = GetEnvironmentVariableA(name, text, sizeof text);
    // When the buffer is too small, n is the size needed, so a value of 64 or more characters
    // gives the fallback. Base 0 accepts 0x10 as 16 and reads 010 as octal 8; text that is no
    // number gives 0, not the fallback.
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

GeneratedRun ReadGeneratedRun(const char* what, const char* countVariable, long defaultCases,
                              const char* onlyVariable) {
    GeneratedRun run;
    run.seed = RunSeed("VANTREL_SEED");
    run.cases = EnvNumber(countVariable, defaultCases);
    run.only = EnvNumber(onlyVariable, -1);
    // The seed is printed with 0x because RunSeed parses with base 0 and so reads it back
    // unchanged.
    printf("  %s: seed 0x%016llx, %ld cases (replay one with VANTREL_SEED=0x%016llx %s=<case>)\n", what,
           (unsigned long long)run.seed, run.cases, (unsigned long long)run.seed, onlyVariable);
    return run;
}

// ---- The watchdog ----

enum { WatchdogSlots = 64 };
static CRITICAL_SECTION watchdogLock;
// Its constructor sets up the lock during static initialization, before main can start threads
// that use it.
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
        // Read under the lock, as the slots' stamps are: a stamp newer than now would make the
        // unsigned difference huge and fire at once. The same subtraction survives the tick
        // counter's wrap: 0x100 - 0xFFFFFF00 is 512 ms.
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
            // TerminateProcess does not flush stdio buffers, so the report would be lost without
            // this.
            fflush(stdout);
            TerminateProcess(GetCurrentProcess(), 3);
        }
        LeaveCriticalSection(&watchdogLock);
    }
    return 0;
}

void WatchdogStart(DWORD silentMs) {
    EnterCriticalSection(&watchdogLock);
    // A limit of 0 means no thread was started yet; later calls with the limit set only change it.
    int first = watchdogLimit == 0;
    watchdogLimit = silentMs;
    LeaveCriticalSection(&watchdogLock);
    if (first) {
        HANDLE thread = CreateThread(NULL, 64 << 10, WatchdogThread, NULL, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        if (thread != NULL) CloseHandle(thread);
    }
}

// Each call restarts the slot's clock, so the limit applies to one step, not to the thread's whole
// run.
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
    // -1 tells a failed count from a real one, so a check for more than 0 catches it.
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
            // A folder is searched but not itself reported, even if its name ends in .part.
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
    // An existing folder is fine, since the path is returned either way; only the last level is
    // created.
    std::wstring path = parent + L"\\" + name;
    CreateDirectoryW(path.c_str(), NULL);
    return path;
}

