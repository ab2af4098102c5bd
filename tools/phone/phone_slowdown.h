// Slows down guessing of the pairing code: an address that keeps sending
// wrong proofs waits longer and longer before each of its next greetings.
#pragma once
#include <cstdint>

struct SlowdownTimings {
    int64_t windowMs;   // wrong proofs closer together than this count as a row
    int64_t baseMs;     // the first wait; it doubles with every further wrong proof
    int64_t maxMs;      // longest wait
};

enum {
    SlowdownThreshold = 5,      // wrong proofs in a row before any wait
    SlowdownTableSize = 1024,   // addresses remembered; the stalest makes room
    SlowdownWaitersMax = 4,     // connections of one address waiting at once; more are closed
    SlowdownTurnAway = -1,
};

// Wait a minute, one second at first, a minute at most.
extern const SlowdownTimings DefaultSlowdown;

void SetSlowdownTimings(const SlowdownTimings& timings);

// Called before the greeting of a connection from addr (IPv4, network
// order). Returns how many milliseconds to wait first (0 for none), or
// SlowdownTurnAway when too many connections of that address are waiting
// already. A return above 0 must be followed by EndSlowdownWait.
int64_t ReserveGreeting(uint32_t addr);
void EndSlowdownWait(uint32_t addr);

// Counts a wrong proof from addr. Returns the wait now imposed on its next
// greeting in milliseconds (0 while under the threshold), for the log.
int64_t CountWrongProof(uint32_t addr, int* inARow);
