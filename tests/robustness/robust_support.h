// Shared pieces of the robustness tests: a host whose callbacks keep one
// record per loaded plug-in copy (so that copies used on different threads
// do not mix their calls), checks of the whole process (handles, heaps) and
// of scratch folders (".part" files), a seeded random generator, file helpers.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "test_files.h"
#include "testhost.h"

// ---- Seeded random numbers (the same sequence on both architectures) ----

struct Rng {
    uint64_t state;
};
uint64_t RngNext(Rng* rng);
// 0 .. n-1 (n > 0).
uint32_t RngBelow(Rng* rng, uint32_t n);
// 1 with the given chance in percent.
int RngChance(Rng* rng, int percent);
std::string RngBytes(Rng* rng, size_t count);
// Mixes a run seed and a case number into the seed of one case.
uint64_t CaseSeed(uint64_t runSeed, uint64_t caseIndex);
// The run seed: VANTREL_SEED from the environment when set, else fresh.
uint64_t RunSeed(const char* variable);
// A number from the environment (decimal, or hex with 0x), or fallback.
long EnvNumber(const char* name, long fallback);

// ---- A host with per-copy records ----

struct RobustProgress {
    int percent;
    int answer;
    DWORD threadId;
    std::wstring source;
    std::wstring target;
    int probed;  // what the host's probe saw during the call; -1 without one
};

// Looks at the operation from inside a progress call (for instance whether
// its files are open at that moment).
typedef int (*RobustProbe)(void* context);

struct RobustRequest {
    int type;
    std::wstring title;
    std::wstring text;
    int maxLen;
    int answerWasEmpty;
    DWORD threadId;
};

struct RobustHost {
    TestHost host;
    int pluginNr;
    CRITICAL_SECTION lock;
    std::vector<RobustProgress> progress;
    std::vector<std::wstring> logs;
    std::vector<RobustRequest> requests;
    int cancelAtCall;                  // the n-th progress call (1-based) cancels; 0 never
    DWORD cancelOnThread;              // 0: any thread; else only calls on this thread count
    int progressCalls;
    std::vector<std::wstring> answers;  // for text requests, in order; then cancel
    RobustProbe probe;                  // called in every progress call; NULL none
    void* probeContext;
};

// Loads a copy of the DLL in folder and initialises it with callbacks that
// record into this host. pluginNr must be unique in the process (1..255).
int RobustHostLoad(RobustHost* host, const wchar_t* folder, int pluginNr);
void RobustHostUnload(RobustHost* host);
// Clears the records, the scripted answers and cancels, and the probe.
void RobustHostReset(RobustHost* host);
void RobustHostAnswer(RobustHost* host, const std::wstring& answer);
void RobustHostCancelAt(RobustHost* host, int call, DWORD threadId = 0);
void RobustHostProbe(RobustHost* host, RobustProbe probe, void* context);
std::vector<RobustProgress> RobustHostProgress(RobustHost* host);
std::vector<std::wstring> RobustHostLogs(RobustHost* host);
std::vector<RobustRequest> RobustHostRequests(RobustHost* host);
// Lists path through the host's find calls: the number of entries, or
// -(last error) when the first call fails; the names too when asked.
long RobustHostList(RobustHost* host, const std::wstring& path, std::vector<std::wstring>* names = NULL);

// ---- Process and folder checks ----

// Handles the process holds. Wine's GetProcessHandleCount answers 0, so the
// system handle table is asked instead; sockets are handles there too.
long CountProcessHandles(void);
// Validates every heap of the process; returns the number found corrupt.
int ValidateHeaps(void);
// Every file below folder whose name ends in ".part" (full paths).
std::vector<std::wstring> FindPartFiles(const std::wstring& folder);

// ---- Files ----

// Creates an empty settings file in UTF-16 (the form the plug-in gives a new
// one), so that names outside the ANSI code page survive the test's writes.
int StartUnicodeSettings(const std::wstring& path);
std::string Sha256Hex(const std::string& bytes);
std::wstring MakeFolder(const std::wstring& parent, const wchar_t* name);

// ---- A watchdog ----

// A call that does not return within silentMs is a hang: the watchdog then
// prints what every busy slot was doing and ends the program with a failure,
// rather than leave it to the test runner's time-out. Slots 0..63.
void WatchdogStart(DWORD silentMs);
void WatchdogBusy(int slot, const std::string& what);
void WatchdogIdle(int slot);

// ---- Timing ----

inline DWORD Elapsed(DWORD start) { return GetTickCount() - start; }
