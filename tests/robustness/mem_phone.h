// A phone app held in memory for the robustness tests: it serves every
// request of the protocol from a table of files and folders, one thread per
// connection, so that many operations can run against it at once. It uses
// the scripted test phone's framing helpers and reference proofs.
//
// A marker at the start of the last component of a path makes it misbehave
// on purpose (the marker is part of the name, so such files can be uploaded,
// listed and downloaded like any other):
//   lost-   get: half the content, then an orderly close; put: reads half of
//           the content, then closes; list: half the entries, then closes
//   reset-  the same, but the connection is reset (SO_LINGER 0, then close)
//   stall-  the same, but then it sends and reads nothing until the client
//           gives up (its time-out)
//   halt-   list: half the entries and the start of one more (its marker,
//           name length and part of the name), then like stall-
//   slow-   get: the content in 64 KiB pieces, 30 ms apart; put: reads it so
//   err-    any request: status 9 with a message
//   hush-   list, delete, make folder: no status; put: no final status
//           after the whole content; it sends nothing more until the client
//           gives up
// (delete, make folder, move and copy: reset- resets before the status).
// A folder named big-<n> (for example /big-100000) lists n generated
// entries "entry_<i>.dat" of size i, without being stored.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <stdint.h>
#include <string>
#include <vector>

struct MemPhone;

// The wire time of every file the phone sends.
static const uint64_t MemPhoneTime = 1700000000000ULL;

struct MemPhoneOptions {
    std::string address;         // listens on address:8738
    std::string name = "phone";  // greeting name
    std::string pairingCode;     // the key the phone proves and verifies with
    int resetAfterGreeting = 0;  // reset every connection right after the greeting
    int stallAfterGreeting = 0;  // greet, then wait silently until the client goes
    int stallBeforeGreeting = 0; // accept, then wait silently until the client goes
};

MemPhone* MemPhoneStart(const MemPhoneOptions& options);
// Stops accepting, waits for every connection thread to end (a stalled one
// ends when its client gives up, or at the stop) and frees it.
void MemPhoneStop(MemPhone* phone);

void MemPhoneAddFolder(MemPhone* phone, const std::string& path);
void MemPhoneAddFile(MemPhone* phone, const std::string& path, const std::string& content);
int MemPhoneReadFile(MemPhone* phone, const std::string& path, std::string* content);
int MemPhoneHas(MemPhone* phone, const std::string& path);

struct MemPhoneFigures {
    long connections;     // accepted
    long handshakes;      // proofs verified both ways
    long requests[8];     // by request code
    long active;          // connections being served now
    long mostActive;      // the most at one time
};
MemPhoneFigures MemPhoneCount(MemPhone* phone);
// Waits (at most timeoutMs) until no connection is being served and closes
// the handles of the finished connection threads, so that the process's
// handle count holds only what others keep. Returns 1 when it got there.
int MemPhoneQuiesce(MemPhone* phone, DWORD timeoutMs);
