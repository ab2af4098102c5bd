// Shared pieces of the robustness tests: checks of the whole process
// (handles, heaps) and of scratch folders (".part" files), a seeded random
// generator, file helpers. Each test loads its plug-in copies with records
// of their own (HostLoadOwn in test_host.h), so that copies used on
// different threads do not mix their calls.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <stdint.h>
#include <string>
#include <vector>

#include "test_files.h"
#include "test_host.h"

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

// Which generated cases a test plays: the run seed (VANTREL_SEED), how many
// cases, and the one case to replay (-1: all).
struct GeneratedRun {
    uint64_t seed;
    long cases;
    long only;
};
// Reads them from the environment (countVariable, or defaultCases; and
// onlyVariable) and prints under what's name how to replay one case.
GeneratedRun ReadGeneratedRun(const char* what, const char* countVariable, long defaultCases,
                              const char* onlyVariable);

// ---- Process and folder checks ----

// Handles the process holds. Wine's GetProcessHandleCount answers 0, so the
// system handle table is asked instead; sockets are handles there too.
long CountProcessHandles(void);
// Validates every heap of the process; returns the number found corrupt.
int ValidateHeaps(void);
// Every file below folder whose name ends in ".part" (full paths).
std::vector<std::wstring> FindPartFiles(const std::wstring& folder);

// ---- Files ----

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
