// Seeded hostile phones over TCP: every exported operation against greetings,
// verdicts, proofs, statuses, messages, entry streams and get replies made
// up from a seed and cut at arbitrary bytes. Several workers run at once,
// each with its own copy of the DLL, its own phone name and address. The
// greeting always arrives whole and valid here, so the plug-in never looks
// for the phone by broadcast (that part runs where the broadcast port is
// taken, in the discovery program).
//
// The run seed is printed; a case is replayed with
//   VANTREL_SEED=<seed> VANTREL_HOSTILE_SLICE=<slice> VANTREL_HOSTILE_ONLY=<case>
// VANTREL_HOSTILE_SLICE picks the slice (its own addresses and case numbers),
// VANTREL_HOSTILE_CASES the number of cases of the slice, VANTREL_HOSTILE_OP
// one operation only, VANTREL_HOSTILE_WORKERS the number of workers.
#include <stdio.h>
#include <stdlib.h>

#include "hostile_case.h"
#include "vtest.h"

enum { MaxWorkers = 8, CasesPerSliceDefault = 2000 };

// Cases that found faults, replayed in slice 0 before the new ones: with
// this generator and seed they end entry names, status messages and
// greeting names in a cut UTF-8 sequence, which Wine's converter left
// unterminated (listing, get, move, remove folder, add phone by address).
// They are numbers in the generator's stream, so each is checked for the
// texts it must cut first: a change to the generator that moves them fails
// here, and says which cases have those texts now.
static const long RegressionSeed = 0x5eed0001;
struct RegressionCase {
    long index;
    int texts;  // HostileCut flags the case must have
};
static const RegressionCase RegressionCases[] = {
    {64, HostileCutEntryName}, {350, HostileCutMessage},   {510, HostileCutGreeting}, {666, HostileCutMessage},
    {669, HostileCutMessage},  {1123, HostileCutGreeting}, {1559, HostileCutMessage},
};
enum { RegressionSearch = 2000, RegressionShown = 8 };

static std::string CutTexts(int texts) {
    std::string out;
    if (texts & HostileCutEntryName) out += " entry name";
    if (texts & HostileCutMessage) out += " status message";
    if (texts & HostileCutGreeting) out += " greeting name";
    return out.empty() ? " none" : out;
}

static int RegressionTexts(HostileWorker* workers, int workerCount, const HostileMix& mix, long index, int* op) {
    // A case runs on the worker of its number modulo the worker count.
    HostileCase c;
    GenerateHostileCase(CaseSeed((uint64_t)RegressionSeed, (uint64_t)index), workers[index % workerCount], mix, &c);
    *op = c.op;
    return HostileCaseCutsUtf8(workers[index % workerCount], c);
}

// Returns 1 when every regression case still cuts its texts; else says
// loudly which do not and which cases would.
static int RegressionCasesHold(HostileWorker* workers, int workerCount, const HostileMix& mix) {
    int moved = 0;
    for (const RegressionCase& rc : RegressionCases) {
        int op;
        int texts = RegressionTexts(workers, workerCount, mix, rc.index, &op);
        if ((texts & rc.texts) == rc.texts) continue;
        moved = 1;
        printf("  REGRESSION CASE %ld OF SEED 0x%lx (op %s) NO LONGER ENDS%s IN A CUT UTF-8 SEQUENCE (it cuts:%s): the"
               " case generator has changed; pick new case numbers for RegressionCases\n", rc.index, RegressionSeed,
               HostileOpName(op), CutTexts(rc.texts).c_str(), CutTexts(texts).c_str());
    }
    if (!moved) return 1;
    static const int kinds[] = {HostileCutEntryName, HostileCutMessage, HostileCutGreeting};
    for (int kind : kinds) {
        printf("  cases below %d that cut the%s:", (int)RegressionSearch, CutTexts(kind).c_str());
        int shown = 0;
        for (long i = 0; i < RegressionSearch && shown < RegressionShown; i++) {
            int op;
            if (RegressionTexts(workers, workerCount, mix, i, &op) & kind) {
                printf(" %ld (%s)", i, HostileOpName(op));
                shown++;
            }
        }
        printf("\n");
    }
    return 0;
}

// The upload's probe tells a source that the plug-in holds open (read
// access, shared for reading and writing) from one that nobody holds.
TEST(the_probe_sees_a_held_source) {
    std::wstring path = std::wstring(VTestScratchDir()) + L"\\held.bin";
    REQUIRE(WriteBytes(path, "content"));
    CHECK_EQ(HostileFileHeldOpen(path), 0);
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, OPEN_EXISTING,
                           FILE_FLAG_SEQUENTIAL_SCAN, NULL);
    REQUIRE(f != INVALID_HANDLE_VALUE);
    CHECK_EQ(HostileFileHeldOpen(path), 1);
    CloseHandle(f);
    CHECK_EQ(HostileFileHeldOpen(path), 0);
    DeleteFileW(path.c_str());
}

TEST(hostile_phone_cases) {
    int slice = (int)EnvNumber("VANTREL_HOSTILE_SLICE", 0);
    long cases = EnvNumber("VANTREL_HOSTILE_CASES", CasesPerSliceDefault);
    long only = EnvNumber("VANTREL_HOSTILE_ONLY", -1);
    int workerCount = (int)EnvNumber("VANTREL_HOSTILE_WORKERS", 4);
    if (workerCount < 1 || workerCount > MaxWorkers) workerCount = 4;
    uint64_t runSeed = RunSeed("VANTREL_SEED");
    // One call never needs more than its time-outs: 4 s to connect and a
    // search of under a second, the rest is the phone's, which closes.
    WatchdogStart(150000);
    printf("  hostile phone: seed 0x%016llx, slice %d, %ld cases (replay one with VANTREL_SEED=0x%016llx "
           "VANTREL_HOSTILE_SLICE=%d VANTREL_HOSTILE_ONLY=<case>)\n",
           (unsigned long long)runSeed, slice, cases, (unsigned long long)runSeed, slice);
    static HostileWorker workers[MaxWorkers];
    for (int i = 0; i < workerCount; i++) {
        char address[32];
        snprintf(address, sizeof address, "127.0.6%d.%d", slice, 10 + i);
        workers[i].index = i;
        std::wstring name = L"hostile-" + std::to_wstring(slice) + L"-" + std::to_wstring(i);
        REQUIRE(SetUpHostileWorker(&workers[i], VTestScratchDir(), address, name, 1 + slice * MaxWorkers + i));
    }
    HostileMix mix = {0, (int)EnvNumber("VANTREL_HOSTILE_OP", -1)};
    // The figures are the workers' running totals, so the last call counts
    // every failed case; -1 means corrupt heaps.
    int corrupt = 0;
    if (slice == 0 && only < 0 && workerCount == 4 && mix.onlyOp < 0) {
        CHECK(RegressionCasesHold(workers, workerCount, mix));
        printf("  regression cases of seed 0x%lx:\n", RegressionSeed);
        for (const RegressionCase& rc : RegressionCases) {
            corrupt |= RunHostileCases(workers, workerCount, (uint64_t)RegressionSeed, 0, rc.index + 1, rc.index, mix) < 0;
        }
        printf("  new cases:\n");
    }
    long failures = RunHostileCases(workers, workerCount, runSeed, (long)slice * 1000000L, cases, only, mix);
    CHECK_EQ(corrupt, 0);
    CHECK_EQ(failures, 0);
    for (int i = 0; i < workerCount; i++) HostUnload(&workers[i].host);
}
