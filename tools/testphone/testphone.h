// The scripted test phone: a thread inside a test program that plays the
// phone app's side of the TCP protocol on <address>:8738. (Discovery replies
// from chosen addresses need a native process, since Wine sockets cannot pick
// their source address: see tests/discovery/responder_client.h.)
//
// It is written apart from the plug-in's connection code (its own framing,
// its own HMAC through the platform's BCrypt), so that a test against it
// checks the plug-in against an independent peer.
//
// Typical use:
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
// Per connection the phone sends the greeting ("VTR1", its 16-byte nonce, the
// name as a wire string), reads the client nonce and proof, checks the proof
// with its own pairing code, sends the verdict and, after verdict 0, its own
// proof; then it calls the handler. At the end of every connection it shuts
// down its sending side and reads on until the client closes (at most
// drainTimeoutMs), so that nothing it sent is lost to a reset; every byte it
// reads after the handshake lands in TestPhoneRecord::request.
//
// Handlers run on the phone thread and talk to the socket through the
// TestPhone* helpers below, which apply the behaviour's send cap and record
// what they read. A handler may also use send/recv directly; those bytes are
// then neither capped nor recorded.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <stdint.h>
#include <string>
#include <vector>

enum { TestPhonePort = 8738, TestPhoneNonceSize = 16, TestPhoneProofSize = 32 };

// What a handler gets: the connected socket and the behaviour's context.
typedef void (*TestPhoneHandler)(SOCKET s, void* context);

struct TestPhoneBehaviour {
    std::string magic = "VTR1";     // first 4 bytes of the greeting (only the first 4 are sent)
    std::string name = "phone";     // greeting name bytes, sent as a wire string as they are
    std::string pairingCode;        // the key the phone proves and verifies with
    int fixedNonce = 0;             // 1: send nonce below instead of a random one
    unsigned char nonce[TestPhoneNonceSize] = {0};
    DWORD greetingDelayMs = 0;      // wait after accepting, before the greeting
    int closeAfterGreeting = 0;     // end the connection right after the greeting
    int verdict = -1;               // -1: 0 when the client proof verifies, else 1; otherwise sent as given
    int proofAfterRefusal = 0;      // after a nonzero verdict, still send the correct phone proof
    int corruptProofLastByte = 0;   // flip the last byte of the phone proof
    long long sendLimit = -1;       // close once this many bytes have gone out on the connection
                                    // (greeting included; -1: no cap). The byte at that count is the
                                    // first one the client never gets.
    TestPhoneHandler handler = NULL;  // called after a successful handshake (verdict 0 and proof sent)
    void* handlerContext = NULL;
};

struct TestPhoneScript {
    std::string address = "127.0.0.2";  // IPv4 address to listen on, port 8738
    int connections = 1;                // connections to accept one after another; 0: until stopped
    std::vector<TestPhoneBehaviour> behaviours;  // empty: one default behaviour
    DWORD drainTimeoutMs = 10000;       // longest wait for the client to close at the end
    DWORD recvTimeoutMs = 10000;        // receive time-out on accepted sockets
};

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
    int handlerRan = 0;
    long long bytesSent = 0;       // everything the phone sent on this connection
    int capReached = 0;            // the send cap ended the connection
    std::vector<unsigned char> request;  // bytes read after the handshake (helpers and drain)
    int clientClosed = 0;          // the client closed its side before the drain time-out
};

struct TestPhone;

// Starts listening and the phone thread. Returns NULL (and prints why) when
// the address cannot be bound.
TestPhone* TestPhoneStart(const TestPhoneScript& script);
// Waits until the scripted number of connections has been handled. Returns 1
// when the thread ended within timeoutMs.
int TestPhoneWait(TestPhone* phone, DWORD timeoutMs);
// Number of connections accepted so far.
int TestPhoneAccepted(TestPhone* phone);
// Stops accepting, waits for the thread, closes every socket, frees the
// phone and returns the records. Safe on every path; NULL gives no records.
std::vector<TestPhoneRecord> TestPhoneFinish(TestPhone* phone);

// Helpers for handlers. Each returns 1 on success, 0 when the connection is
// gone (or the send cap closed it).
int TestPhoneRecvAll(SOCKET s, void* buffer, int count);
int TestPhoneRecvByte(SOCKET s, unsigned char* value);
int TestPhoneRecvU64(SOCKET s, uint64_t* value);
int TestPhoneRecvString(SOCKET s, std::string* text);
int TestPhoneSendAll(SOCKET s, const void* bytes, int count);
int TestPhoneSendByte(SOCKET s, unsigned char value);
int TestPhoneSendU64(SOCKET s, uint64_t value);
// Sends a 2-byte big-endian length and the bytes (length taken from text).
int TestPhoneSendString(SOCKET s, const std::string& text);
// Status byte, and for a nonzero status the message as a wire string.
int TestPhoneSendStatus(SOCKET s, int status, const std::string& message);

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
