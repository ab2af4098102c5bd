#include "phone_slowdown.h"

#include <pthread.h>
#include <time.h>

const SlowdownTimings DefaultSlowdown = {60000, 1000, 60000};

struct GuessRecord {
    uint32_t addr;
    int used;
    int failures;          // wrong proofs in a row
    int waiting;           // connections sleeping before their greeting
    int64_t lastFailure;   // monotonic ms
    int64_t delayMs;       // spacing of greetings while slowed down
    int64_t nextGreeting;  // monotonic ms of the next free greeting slot
};

static pthread_mutex_t guessLock = PTHREAD_MUTEX_INITIALIZER;
static GuessRecord guessTable[SlowdownTableSize];
static SlowdownTimings timings = DefaultSlowdown;

static int64_t NowMs() {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return (int64_t)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

void SetSlowdownTimings(const SlowdownTimings& t) {
    pthread_mutex_lock(&guessLock);
    timings = t;
    pthread_mutex_unlock(&guessLock);
}

// A row of wrong proofs is forgotten after a quiet window; while a wait is
// imposed the window is stretched by it, so that waiting out the longest
// delay never wipes the row and its delay.
static int IsForgotten(const GuessRecord& r, int64_t now) {
    return r.waiting == 0 && now - r.lastFailure > timings.windowMs + r.delayMs;
}

static GuessRecord* FindRecord(uint32_t addr, int64_t now) {
    for (int i = 0; i < SlowdownTableSize; i++) {
        GuessRecord* r = &guessTable[i];
        if (!r->used || r->addr != addr) continue;
        if (IsForgotten(*r, now)) {
            r->used = 0;
            return nullptr;
        }
        return r;
    }
    return nullptr;
}

// A free record, or else the one whose last wrong proof is oldest (and no
// connection waits on): the table never grows, whatever the number of
// addresses that guess.
static GuessRecord* NewRecord(uint32_t addr, int64_t now) {
    GuessRecord* pick = nullptr;
    for (int i = 0; i < SlowdownTableSize; i++) {
        GuessRecord* r = &guessTable[i];
        if (r->used && IsForgotten(*r, now)) r->used = 0;
        if (!r->used) {
            pick = r;
            break;
        }
        if (r->waiting == 0 && (!pick || r->lastFailure < pick->lastFailure)) pick = r;
    }
    if (!pick) return nullptr;
    *pick = GuessRecord();
    pick->addr = addr;
    pick->used = 1;
    return pick;
}

int64_t ReserveGreeting(uint32_t addr) {
    pthread_mutex_lock(&guessLock);
    int64_t now = NowMs();
    int64_t wait = 0;
    GuessRecord* r = FindRecord(addr, now);
    if (r && r->failures >= SlowdownThreshold) {
        // One greeting per slot: connections opened side by side are spaced
        // out too, so they buy no extra guesses.
        int64_t slot = r->nextGreeting > now ? r->nextGreeting : now;
        if (slot > now && r->waiting >= SlowdownWaitersMax) {
            wait = SlowdownTurnAway;
        } else {
            r->nextGreeting = slot + r->delayMs;
            wait = slot - now;
            if (wait > 0) r->waiting++;
        }
    }
    pthread_mutex_unlock(&guessLock);
    return wait;
}

void EndSlowdownWait(uint32_t addr) {
    pthread_mutex_lock(&guessLock);
    for (int i = 0; i < SlowdownTableSize; i++) {
        GuessRecord* r = &guessTable[i];
        if (r->used && r->addr == addr && r->waiting > 0) {
            r->waiting--;
            break;
        }
    }
    pthread_mutex_unlock(&guessLock);
}

int64_t CountWrongProof(uint32_t addr, int* inARow) {
    pthread_mutex_lock(&guessLock);
    int64_t now = NowMs();
    GuessRecord* r = FindRecord(addr, now);
    if (!r) r = NewRecord(addr, now);
    int64_t delay = 0;
    *inARow = 1;
    if (r) {
        r->failures++;
        r->lastFailure = now;
        *inARow = r->failures;
        if (r->failures >= SlowdownThreshold) {
            int doublings = r->failures - SlowdownThreshold;
            delay = timings.baseMs;
            for (int i = 0; i < doublings && delay < timings.maxMs; i++) delay *= 2;
            if (delay > timings.maxMs) delay = timings.maxMs;
            r->delayMs = delay;
            if (r->nextGreeting < now + delay) r->nextGreeting = now + delay;
        }
    }
    pthread_mutex_unlock(&guessLock);
    return delay;
}
