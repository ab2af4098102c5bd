// A hostile phone: one seeded case per exported call. The case decides the
// greeting (magic, name), the proofs (code known or not, verdict, corrupted
// proof), the reply bytes of the request (statuses, messages, entry streams,
// get replies) and the byte at which the phone cuts the connection. The
// phone always closes after its last byte, so the plug-in never waits for
// its 60-second time-outs. From the same description the expected outcome
// is derived (result code, last error, listed entries, log lines, dialogs,
// what the phone must have received), and the observed one is compared
// with it.
//
// The pieces: hostile_generate.cpp makes a case from its seed,
// hostile_phone.cpp plays it, hostile_oracle.cpp predicts the outcome (with
// the plug-in's rules from hostile_rules.cpp), hostile_run.cpp runs one case
// and compares, hostile_batch.cpp runs many on several workers. This file's
// own part says what the phone of a case sends.
#pragma once

#include <stdint.h>
#include <string>
#include <vector>

#include "robust_support.h"

enum HostileOp {
    HostileList,
    HostileGet,
    HostilePut,
    HostileDelete,
    HostileRemoveDir,
    HostileMkDir,
    HostileMove,
    HostileCopy,
    HostileAddPhone,
    HostileOpCount,
};

struct HostileCase {
    uint64_t seed;
    int op;
    // Greeting and proofs.
    std::string magic;
    std::string name;
    int clientHasCode;
    int phoneCodeRight;
    int verdict;  // -1: the phone's own verdict; else sent as given
    int proofAfterRefusal;  // after a refusal, still send the right proof
    int corruptProof;
    int noListener;  // nobody listens at the remembered address
    // What the phone sends after the handshake, and where the stream ends:
    // the phone sends at most cut bytes in all (greeting included).
    std::string reply;
    long long cut;
    int chunk;   // largest send of the reply; 0: one send
    int slowMs;  // pause after each chunk
    // Host side.
    std::wstring remotePath;
    std::wstring newPath;  // move and copy
    int copyFlags;         // get and put
    int targetExists;      // get
    std::string oldContent;
    std::string localContent;  // put
    int renameMove;            // move (1) or copy (0)
    int overwrite;             // move and copy
    int cancelAtCall;          // 0 never
    std::string deleteReply;   // the second connection of a moving download
};

struct HostileWorker {
    TestHost host;
    int index;
    std::string address;     // the phone's address, remembered in the settings
    std::wstring phoneName;  // first component of every host path
    std::string code;        // the pairing code both sides know
    std::wstring folder;     // local files of this worker
    int codeInIni;           // the settings hold the code now
    // Figures of the run.
    long cases;
    long failures;
    long perOp[HostileOpCount];
    long outcomes[3];  // unreachable, pairing failed, handshake done
    long cancels[3];   // get and put cancelled after the 0 %: in the content, at the final report, never reached
    long longest;      // ms
};

// What a run may generate: greeting failures (which make the plug-in look
// for the phone by broadcast) only where the test holds the broadcast port.
struct HostileMix {
    int greetingFailures;  // 0 none, 1 some, 2 every case fails in the greeting
    int onlyOp;            // -1: all operations
};

const char* HostileOpName(int op);

// ---- What the phone of a case sends (hostile_case.cpp) ----

// The greeting before the name's bytes: magic, nonce, the name's length.
enum { HostileGreetingFixed = 4 + 16 + 2 };
long long HostileGreetingLength(const HostileCase& c);
// The verdict the phone sends: its own (0 for the right code) or the case's.
int HostileVerdict(const HostileCase& c);
// Bytes the phone sends when nothing cuts it short, and with the cut.
long long HostileStreamTotal(const HostileCase& c);
long long HostileBytesSent(const HostileCase& c);

// Wire pieces as the phone sends them, appended to out (strings and numbers:
// WireString and WireU64 of test_helpers.h).
void AppendByte(std::string* out, int value);
void AppendStatus(std::string* out, int status, const std::string& message);

// ---- Making a case (hostile_generate.cpp) ----

void GenerateHostileCase(uint64_t seed, const HostileWorker& worker, const HostileMix& mix, HostileCase* c);

// ---- Predicting (hostile_oracle.cpp) ----

// The texts that the plug-in converts in this case (each as far as it is
// kept) which end in a cut UTF-8 sequence: any of these flags.
enum { HostileCutEntryName = 1, HostileCutMessage = 2, HostileCutGreeting = 4 };
int HostileCaseCutsUtf8(const HostileWorker& worker, const HostileCase& c);

// ---- Running one case (hostile_run.cpp) ----

// Runs the case against the worker's plug-in copy and a fresh phone; returns
// 1 when everything matched. Prints the case and every mismatch otherwise.
int RunHostileCase(HostileWorker* worker, const HostileCase& c, uint64_t caseIndex);
// 1 while some handle holds the file open (a probe of the upload's source).
int HostileFileHeldOpen(const std::wstring& path);

// ---- Workers and batches (hostile_batch.cpp) ----

// A worker of its own plug-in copy, phone name, address and settings file.
int SetUpHostileWorker(HostileWorker* w, const std::wstring& folder, const std::string& address,
                       const std::wstring& phoneName, int pluginNr);
// Runs cases first .. first+count-1 (case numbers, seeds from runSeed) on the
// workers, in batches between which the heaps are validated (Wine's check
// reports blocks that other threads are allocating at that moment, so it
// runs only when every worker and phone has stopped). Prints figures; returns
// the number of failed cases, or -1 when the heaps were found corrupt.
long RunHostileCases(HostileWorker* workers, int workerCount, uint64_t runSeed, long first, long count, long only,
                     const HostileMix& mix);
