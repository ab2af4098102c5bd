// Workers and batches of hostile cases: each worker has its own plug-in copy,
// phone name, address and settings; the workers run side by side, and the
// heaps are checked between batches.
#include "hostile_case.h"

#include <stdio.h>

int SetUpHostileWorker(HostileWorker* w, const std::wstring& folder, const std::string& address,
                       const std::wstring& phoneName, int pluginNr) {
    // The reset below clears the whole worker, so the index that the caller stored beforehand is
    // saved and put back.
    int index = w->index;
    *w = HostileWorker();
    w->index = index;
    w->address = address;
    w->phoneName = phoneName;
    // Differs for each plug-in number and index: plug-in 60 with worker 2 gets K60Z2Q7.
    w->code = "K" + std::to_string(pluginNr) + "Z" + std::to_string(index) + "Q7";
    w->folder = folder;
    if (!HostLoadOwnWithPhone(&w->host, (folder + L"\\dll").c_str(), pluginNr, phoneName.c_str(), address.c_str(),
                              Widen(w->code.c_str()).c_str())) {
        return 0;
    }
    w->codeInIni = 1;
    return 1;
}

// Cases per worker in one batch: with 4 workers the heaps are checked after every 128 cases.
enum { BatchCases = 32 };

struct BatchRun {
    HostileWorker* worker;
    int workerCount;
    uint64_t runSeed;
    long first;   // number of the first case of the run
    long begin;   // offset of this batch in the run
    long end;     // offset after this batch
    long only;
    HostileMix mix;
};

static DWORD WINAPI RunBatch(void* argument) {
    BatchRun* run = (BatchRun*)argument;
    // Workers take interleaved offsets: in the batch that begins at 128, worker 1 of 4 runs 129,
    // 133, 137 and so on. This needs the indexes 0 to workerCount-1, each held by one worker;
    // otherwise cases run twice or not at all.
    for (long i = run->begin + run->worker->index; i < run->end; i += run->workerCount) {
        uint64_t caseIndex = (uint64_t)(run->first + i);
        // The seed depends on the run seed and case number alone, so one case can be repeated by
        // itself. Keep the worker count the same, or another worker with another phone name may
        // get it.
        if (run->only >= 0 && (long)caseIndex != run->only) continue;
        HostileCase c;
        GenerateHostileCase(CaseSeed(run->runSeed, caseIndex), *run->worker, run->mix, &c);
        RunHostileCase(run->worker, c, caseIndex);
    }
    return 0;
}

long RunHostileCases(HostileWorker* workers, int workerCount, uint64_t runSeed, long first, long count, long only,
                     const HostileMix& mix) {
    std::vector<BatchRun> runs((size_t)workerCount);
    std::vector<HANDLE> threads((size_t)workerCount);
    DWORD start = GetTickCount();
    int corrupt = 0;
    for (long begin = 0; begin < count && !corrupt; begin += BatchCases * workerCount) {
        long end = begin + BatchCases * workerCount;
        if (end > count) end = count;
        for (int i = 0; i < workerCount; i++) {
            BatchRun run = {&workers[i], workerCount, runSeed, first, begin, end, only, mix};
            // The thread gets a pointer into runs, which is never resized, so the address stays
            // valid until the wait below.
            runs[i] = run;
            threads[i] = CreateThread(NULL, 0, RunBatch, &runs[i], 0, NULL);
            // Without a thread the share runs right here, and the NULL handle makes the next loop
            // skip the wait.
            if (threads[i] == NULL) RunBatch(&runs[i]);
        }
        for (int i = 0; i < workerCount; i++) {
            if (threads[i] == NULL) continue;
            WaitForSingleObject(threads[i], INFINITE);
            CloseHandle(threads[i]);
        }
        if (ValidateHeaps() != 0) {
            printf("  heaps corrupt after the batch of cases %ld to %ld\n", first + begin, first + end - 1);
            // Ends the loop; the figures are still printed, and the result is -1 however many
            // cases failed.
            corrupt = 1;
        }
    }
    long cases = 0, failures = 0, longest = 0, perOp[HostileOpCount] = {0}, outcomes[3] = {0}, cancels[3] = {0};
    // The threads have ended, so the counters can be read without a lock. They are not reset here:
    // a second call with the same workers starts from the earlier figures.
    for (int i = 0; i < workerCount; i++) {
        cases += workers[i].cases;
        failures += workers[i].failures;
        if (workers[i].longest > longest) longest = workers[i].longest;
        for (int op = 0; op < HostileOpCount; op++) perOp[op] += workers[i].perOp[op];
        for (int o = 0; o < 3; o++) outcomes[o] += workers[i].outcomes[o];
        for (int k = 0; k < 3; k++) cancels[k] += workers[i].cancels[k];
    }
    printf("  %ld cases in %lu ms on %d workers, %ld failed, longest call %ld ms\n", cases,
           (unsigned long)Elapsed(start), workerCount, failures, longest);
    printf("  by operation:");
    for (int op = 0; op < HostileOpCount; op++) printf(" %s %ld", HostileOpName(op), perOp[op]);
    printf("\n  handshake: %ld unreachable, %ld pairing failed, %ld done\n", outcomes[0], outcomes[1], outcomes[2]);
    printf("  later cancels of get and put: %ld in the content, %ld at the final report, %ld never reached\n",
           cancels[0], cancels[1], cancels[2]);
    return corrupt ? -1 : failures;
}
