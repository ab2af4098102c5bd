// The test phone: threads inside a test program that play the phone app's
// side of the TCP protocol on <address>:8738. (Discovery replies from chosen
// addresses need a native process, since Wine sockets cannot pick their
// source address: see tests/discovery/responder_client.h.)
//
// It is written apart from the plug-in's connection code (its own framing,
// its own HMAC through the platform's BCrypt), so that a test against it
// checks the plug-in against an independent peer.
//
// A scripted phone, one connection after another, each answered by a handler
// of the test:
//
//   TestPhoneScript script;
//   script.address = "127.0.0.2";          // one loopback address per test program
//   TestPhoneBehaviour b;
//   b.name = "Pixel";                       // name in the greeting
//   b.pairingCode = "ABC123";              // key the phone verifies with (normalised form)
//   b.handler = ServeList;                  // reads the request, writes the reply
//   b.handlerContext = &myData;
//   script.behaviours.push_back(b);         // connection i uses behaviours[min(i, n-1)]
//   script.connections = 1;                 // accept this many connections, then end
//   TestPhone* phone = TestPhoneStart(script);
//   ... call the plug-in ...
//   std::vector<TestPhoneRecord> records = TestPhoneFinish(phone);
//
// (TestPhoneScriptFor makes such a one-behaviour script in one call.)
//
// A phone that holds files, serving every request of the protocol from them,
// each connection on a thread of its own so that many operations can run
// against it at once:
//
//   TestPhone* phone = TestPhoneStart(TestPhoneFilesScript("127.0.0.2", "Pixel", "ABC123"));
//   TestPhoneAddFile(phone, "/DCIM/a.jpg", content);
//   ... call the plug-in, from any number of threads ...
//   TestPhoneFinish(phone);
//
// Per connection the phone sends the greeting ("VTR1", its 16-byte nonce, the
// name as a wire string), reads the client nonce and proof, checks the proof
// with its own pairing code, sends the verdict and, after verdict 0, its own
// proof; then it calls the handler, or serves the request from its files. At
// the end of every connection it shuts down its sending side and reads on
// until the client closes (at most drainTimeoutMs), so that nothing it sent
// is lost to a reset; every byte it reads after the handshake lands in
// TestPhoneRecord::request.
//
// Handlers run on the phone's threads and talk to the socket through the
// TestPhone* helpers below, which apply the behaviour's send cap and record
// what they read. A handler may also use send/recv directly; those bytes are
// then neither capped nor recorded.
//
// Served from files, a marker at the start of the last component of a path
// makes the phone misbehave on purpose (the marker is part of the name, so
// such files can be uploaded, listed and downloaded like any other):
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

enum { TestPhonePort = 8738, TestPhoneNonceSize = 16, TestPhoneProofSize = 32 };

// The wire time of every file the phone sends from its files.
static const uint64_t TestPhoneFileTime = 1700000000000ULL;

// What a handler gets: the connected socket and the behaviour's context.
typedef void (*TestPhoneHandler)(SOCKET s, void* context);

struct TestPhoneBehaviour {
    std::string magic = "VTR1";     // first 4 bytes of the greeting (only the first 4 are sent)
    std::string name = "phone";     // greeting name bytes, sent as a wire string as they are
    std::string pairingCode;        // the key the phone proves and verifies with
    int fixedNonce = 0;             // 1: send nonce below instead of a random one
    unsigned char nonce[TestPhoneNonceSize] = {0};
    DWORD greetingDelayMs = 0;      // wait after accepting, before the greeting
    int greetingPerByte = 0;        // send the greeting one byte per send, 1 ms apart
    std::string earlyBytes;         // sent in one send with the greeting, before the client's
                                    // nonce and proof are read; the handshake then goes on
    int stallBeforeGreeting = 0;    // accept, then send and read nothing until the client goes
    int closeAfterGreeting = 0;     // end the connection (orderly) right after the greeting
    int resetAfterGreeting = 0;     // reset the connection right after the greeting
    int stallAfterGreeting = 0;     // greet, then send and read nothing until the client goes
    int verdict = -1;               // -1: 0 when the client proof verifies, else 1; otherwise sent as given
    int proofAfterRefusal = 0;      // after a nonzero verdict, still send the correct phone proof
    int corruptProofLastByte = 0;   // flip the last byte of the phone proof
    long long sendLimit = -1;       // close once this many bytes have gone out on the connection
                                    // (greeting included; -1: no cap). The byte at that count is the
                                    // first one the client never gets.
    int serveFiles = 0;             // 1: after a successful handshake, serve the request from the
                                    // phone's files (markers above); the handler is not used
    TestPhoneHandler handler = NULL;  // called after a successful handshake (verdict 0 and proof sent)
    void* handlerContext = NULL;
};

struct TestPhoneScript {
    std::string address = "127.0.0.2";  // IPv4 address to listen on, port 8738
    int connections = 1;                // connections to accept; 0: until stopped
    std::vector<TestPhoneBehaviour> behaviours;  // empty: one default behaviour
    int concurrent = 0;                 // 1: each connection on a thread of its own
    int keepRecords = 1;                // 0: keep no TestPhoneRecord (phones that serve thousands)
    DWORD drainTimeoutMs = 10000;       // longest wait for the client to close at the end
    DWORD recvTimeoutMs = 10000;        // receive time-out on accepted sockets
    // Send time-out on accepted sockets (0: none). A send to a client that has
    // gone must end too: under Wine a send that blocks after the client has
    // already closed (its close arrived with nothing left unread) is not woken
    // by the reset the client's side answers the data with, and waits for
    // this time-out; one that was blocked when the client closed fails at
    // once. A minute is longer than any test keeps a client from reading.
    DWORD sendTimeoutMs = 60000;
};

// A phone named name with code pairingCode that serves every connection from
// its files, concurrently, until it is finished.
TestPhoneScript TestPhoneFilesScript(const std::string& address, const std::string& name,
                                     const std::string& pairingCode);
// A phone named name with code pairingCode that accepts connections
// connections one after another, each answered by handler after the
// handshake (NULL: the handshake only).
TestPhoneScript TestPhoneScriptFor(const std::string& address, const std::string& name,
                                   const std::string& pairingCode, int connections = 1,
                                   TestPhoneHandler handler = NULL, void* context = NULL);

// What happened on one connection, in accept order.
struct TestPhoneRecord {
    int greetingSent = 0;          // the whole greeting went out
    unsigned char phoneNonce[TestPhoneNonceSize] = {0};
    int clientBytes = 0;           // bytes of client nonce + proof that arrived (0 to 48)
    unsigned char clientNonce[TestPhoneNonceSize] = {0};
    unsigned char clientProof[TestPhoneProofSize] = {0};
    int proofVerified = 0;         // the client proof matched the phone's own computation
    int verdictSent = -1;          // verdict byte sent, -1 if none
    int phoneProofSent = 0;
    int handlerRan = 0;            // the handler ran, or the request was served from the files
    long long bytesSent = 0;       // everything the phone sent on this connection
    int capReached = 0;            // the send cap ended the connection
    std::vector<unsigned char> request;  // bytes read after the handshake (helpers and drain)
    int clientClosed = 0;          // the client closed its side before the drain time-out
};

// Counts over the phone's whole life.
struct TestPhoneFigures {
    long connections;     // accepted
    long handshakes;      // proofs verified both ways
    long requests[8];     // served from the files, by request code
    long active;          // connections being served now
    long mostActive;      // the most at one time
};

struct TestPhone;

// Starts listening and the phone's accepting thread. Returns NULL (and
// prints why) when the address cannot be bound.
TestPhone* TestPhoneStart(const TestPhoneScript& script);
// Waits until the scripted number of connections has been handled. Returns 1
// when that happened within timeoutMs.
int TestPhoneWait(TestPhone* phone, DWORD timeoutMs);
// Number of connections accepted so far.
int TestPhoneAccepted(TestPhone* phone);
TestPhoneFigures TestPhoneCount(TestPhone* phone);
// Waits (at most timeoutMs) until no connection is being served and closes
// the handles of the finished connection threads, so that the process's
// handle count holds only what others keep. Returns 1 when it got there.
int TestPhoneQuiesce(TestPhone* phone, DWORD timeoutMs);
// Stops accepting, waits for every thread (a stalled connection ends when its
// client gives up, or at this stop), closes every socket, frees the phone and
// returns the records. Safe on every path; NULL gives no records.
std::vector<TestPhoneRecord> TestPhoneFinish(TestPhone* phone);

// The phone's files. Paths are phone paths ("/DCIM/a.jpg"); "/a//b/" names
// the same as "/a/b". Adding a file or folder adds its parent folders.
void TestPhoneAddFolder(TestPhone* phone, const std::string& path);
void TestPhoneAddFile(TestPhone* phone, const std::string& path, const std::string& content);
int TestPhoneReadFile(TestPhone* phone, const std::string& path, std::string* content);
int TestPhoneHas(TestPhone* phone, const std::string& path);

// Helpers for handlers. Each returns 1 on success, 0 when the connection is
// gone (or the send cap closed it).
int TestPhoneRecvAll(SOCKET s, void* buffer, int count);
int TestPhoneRecvByte(SOCKET s, unsigned char* value);
int TestPhoneRecvU64(SOCKET s, uint64_t* value);
int TestPhoneRecvString(SOCKET s, std::string* text);
// The head of every request: its code byte and the phone path after it.
int TestPhoneRecvRequest(SOCKET s, unsigned char* code, std::string* path);
int TestPhoneSendAll(SOCKET s, const void* bytes, int count);
int TestPhoneSendByte(SOCKET s, unsigned char value);
int TestPhoneSendU64(SOCKET s, uint64_t value);
// Sends a 2-byte big-endian length and the bytes (length taken from text).
int TestPhoneSendString(SOCKET s, const std::string& text);
// Status byte, and for a nonzero status the message as a wire string.
int TestPhoneSendStatus(SOCKET s, int status, const std::string& message);
// Makes the close that follows send a reset (SO_LINGER 0), so that the
// client's next send or receive fails. The phone then skips its drain.
void TestPhoneReset(SOCKET s);
// Sends and reads nothing until the client closes or the phone is finished.
// Data that arrives is left unread, so a client that sends blocks.
void TestPhoneStall(SOCKET s);

// The phone's reference computations (BCrypt), also usable by tests.
// HMAC-SHA256 over any key and message length; returns 1 on success.
int TestPhoneHmacSha256(const void* key, size_t keyLength, const void* message, size_t messageLength,
                        unsigned char mac[32]);
int TestPhoneSha256(const void* data, size_t length, unsigned char digest[32]);
// The proofs as the phone app computes them: label 'C' + phone nonce +
// client nonce (client proof), label 'P' + client nonce + phone nonce (phone proof).
int TestPhoneClientProof(const std::string& code, const unsigned char phoneNonce[16],
                         const unsigned char clientNonce[16], unsigned char proof[32]);
int TestPhonePhoneProof(const std::string& code, const unsigned char phoneNonce[16],
                        const unsigned char clientNonce[16], unsigned char proof[32]);
