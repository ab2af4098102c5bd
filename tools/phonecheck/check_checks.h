// The checks, in the order they run. Each prints its own line.
#pragma once
#include "check_client.h"
#include "check_report.h"

#include <string>

struct CheckPlan {
    CheckTarget target;
    std::string work;        // the checker's own folder inside the scratch folder; empty without one
    int scratchGiven;        // --scratch was given (work may still be empty: it could not be made)
    std::string outside;     // --outside: a link on the phone that leads outside its storage
    int largeMiB;            // size of the large transfer
    std::string discovered;  // the name in the discovery reply, once seen
    int haveDiscovered;
};

// Pairing: discovery, greeting, nonces, wrong and right proofs.
void CheckDiscovery(CheckPlan* plan);
void CheckGreeting(CheckPlan* plan);
void CheckFreshNonces(CheckPlan* plan);
void CheckWrongProof(CheckPlan* plan);
void CheckRightProof(CheckPlan* plan);

// Every request and its error statuses; uploads cut short.
void CheckList(CheckPlan* plan);
void CheckGet(CheckPlan* plan);
void CheckPut(CheckPlan* plan);
void CheckMakeFolder(CheckPlan* plan);
void CheckDelete(CheckPlan* plan);
void CheckMoveAndCopy(CheckPlan* plan);
void CheckCutUpload(CheckPlan* plan);

// Paths that try to leave the storage, unknown codes and bad input.
void CheckEscapes(CheckPlan* plan);
void CheckUnknownCodes(CheckPlan* plan);
void CheckLongPaths(CheckPlan* plan);
void CheckStalledClients(CheckPlan* plan);

// Many connections and much data.
void CheckParallel(CheckPlan* plan);
void CheckFlood(CheckPlan* plan);
void CheckLargeTransfer(CheckPlan* plan);

// Helpers shared by the checks.
enum {
    ExpectAnyError = -1,  // any status but 0 and 3
    ExpectOwnError = -4,  // a status from 4 up, the phone's own error codes
};
// Adds a problem unless reply has the expected status (a value, or one of
// the two above) and, when that is not 0, a message.
void ExpectStatus(CheckResult* result, const std::string& what, const Reply& reply, int expected);
// Sets result's skip reason and returns 1 when there is no working folder.
int SkipWithoutScratch(const CheckPlan& plan, CheckResult* result);
// 1 when a fresh pairing and a listing of "/" still work.
int StillServes(const CheckPlan& plan, std::string* why);
