// Seeded hostile phones over TCP: every exported operation against greetings,
// verdicts, proofs, statuses, messages, entry streams and get replies made
// up from a seed and cut at arbitrary bytes. Several workers run at once,
// each with its own copy of the DLL, its own phone name and address.
//
// The run seed is printed; a case is replayed with
//   VANTREL_SEED=<seed> VANTREL_HOSTILE_ONLY=<case> (and the same slice).
// VANTREL_HOSTILE_SLICE picks the slice (its own addresses and case numbers),
// VANTREL_HOSTILE_CASES the number of cases of the slice.
#include <stdio.h>
#include <stdlib.h>

#include "hostile_case.h"
#include "vtest.h"

enum { MaxWorkers = 8, CasesPerSliceDefault = 600 };
static int Workers = 4;

static long EnvNumber(const char* name, long fallback) {
    char text[64];
    DWORD n = GetEnvironmentVariableA(name, text, sizeof text);
    return n > 0 && n < sizeof text ? strtol(text, NULL, 0) : fallback;
}

struct WorkerRun {
    HostileWorker* worker;
    uint64_t runSeed;
    long firstCase;
    long firstBatch;
    long cases;
    long only;  // -1: all
    HostileMix mix;
};

// Cases run in batches: Wine's heap check reports blocks that other threads
// are allocating at that moment as overwritten, so the heaps are validated
// only between batches, when every worker and every phone has stopped.
enum { BatchCases = 32 };

static DWORD WINAPI RunWorker(void* argument) {
    WorkerRun* run = (WorkerRun*)argument;
    long end = run->firstBatch + BatchCases * Workers;
    if (end > run->cases) end = run->cases;
    for (long i = run->firstBatch + run->worker->index; i < end; i += Workers) {
        uint64_t caseIndex = (uint64_t)(run->firstCase + i);
        if (run->only >= 0 && (long)caseIndex != run->only) continue;
        HostileCase c;
        GenerateHostileCase(CaseSeed(run->runSeed, caseIndex), *run->worker, run->mix, &c);
        RunHostileCase(run->worker, c, caseIndex);
    }
    return 0;
}

static int SetUpWorker(HostileWorker* w, int slice, int index) {
    *w = HostileWorker();
    w->index = index;
    char address[32];
    snprintf(address, sizeof address, "127.0.6%d.%d", slice, 10 + index);
    w->address = address;
    w->phoneName = L"hostile-" + std::to_wstring(slice) + L"-" + std::to_wstring(index);
    w->code = "K" + std::to_string(slice) + "Z" + std::to_string(index) + "Q7";
    w->folder = VTestScratchDir();
    if (!RobustHostLoad(&w->host, (w->folder + L"\\dll").c_str(), 1 + slice * MaxWorkers + index)) return 0;
    const std::wstring& ini = w->host.host.iniPath;
    if (!StartUnicodeSettings(ini)) return 0;
    WritePrivateProfileStringW(w->phoneName.c_str(), L"address", Widen(address).c_str(), ini.c_str());
    WritePrivateProfileStringW(w->phoneName.c_str(), L"code", Widen(w->code.c_str()).c_str(), ini.c_str());
    w->codeInIni = 1;
    return 1;
}

static void PrintFigures(HostileWorker* workers, int count, DWORD took) {
    long cases = 0, failures = 0, longest = 0, perOp[HostileOpCount] = {0}, outcomes[3] = {0};
    for (int i = 0; i < count; i++) {
        cases += workers[i].cases;
        failures += workers[i].failures;
        if (workers[i].longest > longest) longest = workers[i].longest;
        for (int op = 0; op < HostileOpCount; op++) perOp[op] += workers[i].perOp[op];
        for (int o = 0; o < 3; o++) outcomes[o] += workers[i].outcomes[o];
    }
    printf("  %ld cases in %lu ms on %d workers, %ld failed, longest call %ld ms\n", cases, (unsigned long)took, count,
           failures, longest);
    printf("  by operation:");
    for (int op = 0; op < HostileOpCount; op++) printf(" %s %ld", HostileOpName(op), perOp[op]);
    printf("\n  handshake: %ld unreachable, %ld pairing failed, %ld done\n", outcomes[0], outcomes[1], outcomes[2]);
}

TEST(hostile_phone_cases) {
    int slice = (int)EnvNumber("VANTREL_HOSTILE_SLICE", 0);
    long cases = EnvNumber("VANTREL_HOSTILE_CASES", CasesPerSliceDefault);
    long only = EnvNumber("VANTREL_HOSTILE_ONLY", -1);
    uint64_t runSeed = RunSeed("VANTREL_SEED");
    printf("  hostile phone: seed 0x%016llx, slice %d, %ld cases (replay one with VANTREL_SEED=0x%016llx "
           "VANTREL_HOSTILE_SLICE=%d VANTREL_HOSTILE_ONLY=<case>)\n",
           (unsigned long long)runSeed, slice, cases, (unsigned long long)runSeed, slice);
    Workers = (int)EnvNumber("VANTREL_HOSTILE_WORKERS", 4);
    if (Workers < 1 || Workers > MaxWorkers) Workers = 4;
    static HostileWorker workers[MaxWorkers];
    for (int i = 0; i < Workers; i++) REQUIRE(SetUpWorker(&workers[i], slice, i));
    WorkerRun runs[MaxWorkers];
    HANDLE threads[MaxWorkers];
    DWORD start = GetTickCount();
    int corruptAfter = -1;
    for (long batch = 0; batch < cases; batch += BatchCases * Workers) {
        for (int i = 0; i < Workers; i++) {
            runs[i].worker = &workers[i];
            runs[i].runSeed = runSeed;
            runs[i].firstCase = (long)slice * 1000000L;
            runs[i].firstBatch = batch;
            runs[i].cases = cases;
            runs[i].only = only;
            runs[i].mix.greetingFailures = 0;
            runs[i].mix.onlyOp = (int)EnvNumber("VANTREL_HOSTILE_OP", -1);
            threads[i] = CreateThread(NULL, 0, RunWorker, &runs[i], 0, NULL);
            REQUIRE(threads[i] != NULL);
        }
        WaitForMultipleObjects(Workers, threads, TRUE, INFINITE);
        for (int i = 0; i < Workers; i++) CloseHandle(threads[i]);
        if (ValidateHeaps() != 0) {
            corruptAfter = (int)batch;
            printf("  heaps corrupt after the batch of cases %ld to %ld\n", batch + slice * 1000000L,
                   batch + slice * 1000000L + BatchCases * Workers - 1);
            break;
        }
    }
    PrintFigures(workers, Workers, Elapsed(start));
    long failures = 0;
    for (int i = 0; i < Workers; i++) failures += workers[i].failures;
    CHECK_EQ(failures, 0);
    CHECK_EQ(corruptAfter, -1);
    for (int i = 0; i < Workers; i++) RobustHostUnload(&workers[i].host);
}
