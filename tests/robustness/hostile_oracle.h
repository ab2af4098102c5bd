// The oracle of the hostile cases: what the plug-in must do with the bytes
// that the phone of a case sends.
#pragma once

#include <windows.h>
#include <stdint.h>
#include <string>
#include <utility>
#include <vector>

#include "hostile_case.h"

// How far the handshake gets.
enum { OutcomeUnreachable, OutcomePairingFailed, OutcomeOk };

struct ExpectedEntry {
    std::wstring name;
    DWORD attributes;
    uint64_t size;
    uint64_t time;  // find-record form
};

struct Expected {
    int outcome;
    int result;
    int lastError;
    std::vector<ExpectedEntry> entries;
    std::vector<std::wstring> logs;
    std::vector<std::pair<int, std::wstring> > requests;
    int connections;
    int checkRequest;
    std::string request;  // what the phone reads after the handshake
    std::string secondRequest;
    int transferOk;       // get or put completed (before a move's delete)
    int contentLoop;      // get or put: content moves, so reports may come from its middle
    size_t logsBeforeEnd;  // get or put: the log lines written before the content moves; a
                           // cancel in its middle leaves only these
    int sendsNothing;      // no code or no whole greeting: the phone gets no byte at all
    int cutUtf8;           // HostileCut flags: converted texts that end in a cut UTF-8 sequence
    int progressExpected;  // 0: none; 1: starts with 0 %; 2: 0 % and 100 % exactly
    std::string content;  // get: the target's bytes after success
    uint64_t fileTime;    // get: expected last-write time, 0 = not checked
    std::wstring greetedName;
};

// The expected outcome of the case on this worker; putTime is the wire time
// of the upload's source.
void ExpectHostileOutcome(const HostileWorker& w, const HostileCase& c, uint64_t putTime, Expected* e);
