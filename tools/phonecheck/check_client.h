// The client's side of the phone protocol, as the checker speaks it: every
// call opens its own connection to the phone under test, and every reply is
// read with a time limit.
#pragma once
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

struct CheckTarget {
    std::string address;  // dotted IPv4, never a broadcast address
    int port;
    char key[64];         // the normalised pairing code
    size_t keyLen;
    int timeoutMs;        // for each connect, send and receive
};

struct Greeting {
    unsigned char nonce[16];
    std::string name;
};

struct Reply {
    int status;           // -1: the connection ended before the status byte
    std::string message;
};

struct ListEntry {
    std::string name;
    int kind;             // 0 file, else folder
    uint64_t size;
    uint64_t time;
};

struct Listing {
    Reply reply;
    int complete;         // status 0 and the end marker arrived
    std::string problem;  // what was wrong with the stream, if anything
    std::vector<ListEntry> entries;
};

struct Download {
    Reply reply;
    int complete;         // status 0 and every announced byte arrived
    uint64_t size;
    uint64_t time;
    std::string content;
};

// A TCP connection with the time limits set, or -1 with *why set.
int OpenConnection(const CheckTarget& target, std::string* why);

// Reads magic, nonce and name. Returns 0 with *why set when they do not
// arrive or the magic is wrong.
int ReadGreeting(int fd, Greeting* greeting, std::string* why);

// A connection on which the greeting has been read, or -1 with *why set.
int OpenGreeted(const CheckTarget& target, Greeting* greeting, std::string* why);

// One HMAC-SHA256 proof over label, first and second nonce.
void MakeProof(const char* key, size_t keyLen, unsigned char label, const unsigned char* first,
               const unsigned char* second, unsigned char proof[32]);

// A connection on which the handshake succeeded and the phone's proof was
// right, or -1 with *why set.
int PairConnection(const CheckTarget& target, std::string* why);

// The status reply; 0 when the connection ended before the status byte.
int ReadReply(int fd, Reply* reply);

// Waits up to ms for the peer to close. Returns 1 when it closed; *extra
// gets the number of bytes that came before the close.
int WaitClosed(int fd, int ms, size_t* extra);

// Whether more bytes arrive within ms (that should not).
int MoreBytesArrive(int fd, int ms);

// Requests, each on a fresh paired connection. A failed pairing gives
// status -1 with the reason as the message.
Reply CallSimple(const CheckTarget& target, int code, const std::string& path);
Reply CallMoveOrCopy(const CheckTarget& target, int code, const std::string& src, const std::string& dst,
                     int overwrite);
Listing CallList(const CheckTarget& target, const std::string& path);
Download CallGet(const CheckTarget& target, const std::string& path);
// Puts data; *final gets the final status (-1 when none came). Returns the
// first status reply.
Reply CallPut(const CheckTarget& target, const std::string& path, const std::string& data, int overwrite,
              uint64_t time, Reply* final);

// A wire string of any bytes (zero bytes included).
std::string WireString(const std::string& text);

// The bytes of a put request, up to where its content follows.
std::string PutRequestBytes(const std::string& path, uint64_t size, int overwrite, uint64_t time);

// 16 random hex digits, for names of the checker's own items.
std::string RandomTag();
