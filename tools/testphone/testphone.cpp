/*
 * Plays the phone's side of the TCP protocol on a background thread and records what each client
 * did. TestPhoneStart binds the listener and starts PhoneThread, which serves one connection at a
 * time: RunHandshake exchanges greeting and proofs and calls the scripted handler, then
 * DrainAndClose reads the rest and closes. The send and receive helpers take a bare socket and
 * find its PhoneConnection in a shared list, which is how the send cap and the recording reach
 * code called from a handler. Winsock must be started before TestPhoneStart; TestPhoneFinish stops
 * and frees the phone.
 */
#include "testphone.h"

#include <bcrypt.h>
#include <stdio.h>
#include <string.h>

#include "connection/protocol.h"

// ---- Reference hashes (BCrypt) ----

static int RunHash(const void* key, size_t keyLength, int keyed, const void* data, size_t length,
                   unsigned char digest[32]) {
    BCRYPT_ALG_HANDLE algorithm = NULL;
    if (BCryptOpenAlgorithmProvider(&algorithm, BCRYPT_SHA256_ALGORITHM, NULL,
                                    keyed ? BCRYPT_ALG_HANDLE_HMAC_FLAG : 0) != 0) {
        return 0;
    }
    BCRYPT_HASH_HANDLE hash = NULL;
    int ok = 0;
    // BCrypt wants a non-null secret pointer even for an empty key.
    static UCHAR emptyKey[1] = {0};
    PUCHAR secret = keyed ? (keyLength > 0 ? (PUCHAR)key : emptyKey) : NULL;
    if (BCryptCreateHash(algorithm, &hash, NULL, 0, secret, keyed ? (ULONG)keyLength : 0, 0) == 0) {
        // With length 0 the data call is skipped, so data may be NULL and the digest is that of an
        // empty message.
        ok = (length == 0 || BCryptHashData(hash, (PUCHAR)data, (ULONG)length, 0) == 0) &&
             BCryptFinishHash(hash, digest, 32, 0) == 0;
        BCryptDestroyHash(hash);
    }
    BCryptCloseAlgorithmProvider(algorithm, 0);
    return ok ? 1 : 0;
}

int TestPhoneHmacSha256(const void* key, size_t keyLength, const void* message, size_t messageLength,
                        unsigned char mac[32]) {
    return RunHash(key, keyLength, 1, message, messageLength, mac);
}

int TestPhoneSha256(const void* data, size_t length, unsigned char digest[32]) {
    return RunHash(NULL, 0, 0, data, length, digest);
}

static int ComputeProof(const std::string& code, unsigned char label, const unsigned char* first,
                        const unsigned char* second, unsigned char proof[32]) {
    // One label byte plus two 16-byte nonces make 33 bytes; the pairing code is the HMAC key and
    // not part of the message.
    unsigned char message[33];
    message[0] = label;
    memcpy(message + 1, first, 16);
    memcpy(message + 17, second, 16);
    return TestPhoneHmacSha256(code.data(), code.size(), message, sizeof message, proof);
}

int TestPhoneClientProof(const std::string& code, const unsigned char phoneNonce[16],
                         const unsigned char clientNonce[16], unsigned char proof[32]) {
    return ComputeProof(code, ClientLabel, phoneNonce, clientNonce, proof);
}

// The label and the nonce order both differ from the client proof, so sending the client's proof
// back would not pass as the phone's.
int TestPhonePhoneProof(const std::string& code, const unsigned char phoneNonce[16],
                        const unsigned char clientNonce[16], unsigned char proof[32]) {
    return ComputeProof(code, PhoneLabel, clientNonce, phoneNonce, proof);
}

// ---- Connection state, found by socket so that handlers keep a plain signature ----

struct PhoneConnection {
    // The struct lives on PhoneThread's stack and is listed only around the serving of that
    // connection; record is owned by PhoneThread and outlives the listing.
    SOCKET s;
    long long sendLimit;
    TestPhoneRecord* record;
    int recording;  // reads go into record->request once the handshake is over
    int closed;     // the cap was reached: no more sends
};

static CRITICAL_SECTION connectionLock;
static struct ConnectionLockInit {
    ConnectionLockInit() { InitializeCriticalSection(&connectionLock); }
} connectionLockInit;
static std::vector<PhoneConnection*> connections;

static void AddConnection(PhoneConnection* c) {
    EnterCriticalSection(&connectionLock);
    connections.push_back(c);
    LeaveCriticalSection(&connectionLock);
}

static void RemoveConnection(PhoneConnection* c) {
    EnterCriticalSection(&connectionLock);
    for (size_t i = 0; i < connections.size(); i++) {
        if (connections[i] == c) {
            connections.erase(connections.begin() + i);
            break;
        }
    }
    LeaveCriticalSection(&connectionLock);
}

// Without a break the last match wins. A socket is closed before its entry is removed, and the
// system may meanwhile reuse its value for a connection of another phone; the newer entry is then
// found. The pointer is used after the lock is released, so the helpers must run on the phone
// thread that owns the entry.
static PhoneConnection* FindConnection(SOCKET s) {
    PhoneConnection* found = NULL;
    EnterCriticalSection(&connectionLock);
    for (PhoneConnection* c : connections) {
        if (c->s == s) found = c;
    }
    LeaveCriticalSection(&connectionLock);
    return found;
}

// ---- Framing, the phone's own ----

int TestPhoneRecvAll(SOCKET s, void* buffer, int count) {
    PhoneConnection* c = FindConnection(s);
    char* next = (char*)buffer;
    int left = count;
    while (left > 0) {
        int n = recv(s, next, left, 0);
        if (n <= 0) return 0;
        // Stored piece by piece, so bytes that arrived before a failure or time-out are in the
        // record although the call returns 0.
        if (c != NULL && c->recording) c->record->request.insert(c->record->request.end(), next, next + n);
        next += n;
        left -= n;
    }
    return 1;
}

int TestPhoneRecvByte(SOCKET s, unsigned char* value) { return TestPhoneRecvAll(s, value, 1); }

int TestPhoneRecvU64(SOCKET s, uint64_t* value) {
    unsigned char b[8];
    if (!TestPhoneRecvAll(s, b, 8)) return 0;
    uint64_t v = 0;
    // Most significant byte first: six zero bytes followed by 01 02 give 258.
    for (int i = 0; i < 8; i++) v = (v << 8) | b[i];
    *value = v;
    return 1;
}

int TestPhoneRecvString(SOCKET s, std::string* text) {
    unsigned char header[2];
    if (!TestPhoneRecvAll(s, header, 2)) return 0;
    size_t length = ((size_t)header[0] << 8) | header[1];
    std::string result(length, '\0');
    if (length > 0 && !TestPhoneRecvAll(s, &result[0], (int)length)) return 0;
    *text = result;
    return 1;
}

int TestPhoneSendAll(SOCKET s, const void* bytes, int count) {
    PhoneConnection* c = FindConnection(s);
    const char* next = (const char*)bytes;
    int left = count;
    int capped = 0;
    if (c != NULL) {
        if (c->closed) return 0;
        // With sendLimit 100 and 90 bytes already sent, a 20-byte send is cut to 10. Reaching the
        // limit exactly also counts, so a 10-byte send goes out whole and still returns 0, and a
        // limit of 0 ends the connection before the first byte.
        if (c->sendLimit >= 0 && c->record->bytesSent + left >= c->sendLimit) {
            left = (int)(c->sendLimit - c->record->bytesSent);
            capped = 1;
        }
    }
    while (left > 0) {
        int n = send(s, next, left, 0);
        if (n <= 0) return 0;
        if (c != NULL) c->record->bytesSent += n;
        next += n;
        left -= n;
    }
    if (capped) {
        // Everything before the cap is out; the client sees the end of the
        // stream right there.
        c->closed = 1;
        c->record->capReached = 1;
        // Closes only the sending side, so DrainAndClose can still read what the client sends. The
        // 0 returned next makes RunHandshake stop.
        shutdown(s, SD_SEND);
        return 0;
    }
    return 1;
}

int TestPhoneSendByte(SOCKET s, unsigned char value) { return TestPhoneSendAll(s, &value, 1); }

int TestPhoneSendU64(SOCKET s, uint64_t value) {
    unsigned char b[8];
    for (int i = 0; i < 8; i++) b[i] = (unsigned char)(value >> (56 - 8 * i));
    return TestPhoneSendAll(s, b, 8);
}

int TestPhoneSendString(SOCKET s, const std::string& text) {
    unsigned char header[2] = {(unsigned char)(text.size() >> 8), (unsigned char)(text.size() & 0xFF)};
    if (!TestPhoneSendAll(s, header, 2)) return 0;
    return text.empty() ? 1 : TestPhoneSendAll(s, text.data(), (int)text.size());
}

int TestPhoneSendStatus(SOCKET s, int status, const std::string& message) {
    if (!TestPhoneSendByte(s, (unsigned char)status)) return 0;
    return status == 0 ? 1 : TestPhoneSendString(s, message);
}

// ---- The phone thread ----

struct TestPhone {
    TestPhoneScript script;
    SOCKET listener;
    HANDLE thread;
    // Set by TestPhoneFinish and polled by the thread, through Interlocked calls on both sides.
    volatile LONG stop;
    volatile LONG accepted;
    CRITICAL_SECTION lock;
    std::vector<TestPhoneRecord> records;
};

static void RandomNonce(unsigned char nonce[16]) {
    if (BCryptGenRandom(NULL, nonce, 16, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        for (int i = 0; i < 16; i++) nonce[i] = (unsigned char)(GetTickCount() * 31 + i * 7);
    }
}

static void RunHandshake(PhoneConnection* c, const TestPhoneBehaviour& b) {
    TestPhoneRecord* r = c->record;
    SOCKET s = c->s;
    if (b.greetingDelayMs > 0) Sleep(b.greetingDelayMs);
    if (b.fixedNonce) {
        memcpy(r->phoneNonce, b.nonce, 16);
    } else {
        RandomNonce(r->phoneNonce);
    }
    // Padding a short magic with zero bytes keeps the nonce at offset 4. With the name "Pixel" the
    // greeting is 4 + 16 + 2 + 5 = 27 bytes, so a sendLimit of 30 lets through the verdict and two
    // bytes of the proof.
    std::string greeting = b.magic.substr(0, 4);
    while (greeting.size() < 4) greeting += '\0';
    greeting.append((const char*)r->phoneNonce, 16);
    greeting += (char)(b.name.size() >> 8);
    greeting += (char)(b.name.size() & 0xFF);
    greeting += b.name;
    if (!TestPhoneSendAll(s, greeting.data(), (int)greeting.size())) return;
    r->greetingSent = 1;
    if (b.closeAfterGreeting) return;

    unsigned char hello[48];
    int got = 0;
    // Reads directly instead of through TestPhoneRecvAll to keep the count of a short hello: a
    // client that closes after 20 bytes leaves clientBytes at 20.
    while (got < 48) {
        int n = recv(s, (char*)hello + got, 48 - got, 0);
        if (n <= 0) break;
        got += n;
    }
    r->clientBytes = got;
    if (got < 48) return;
    memcpy(r->clientNonce, hello, 16);
    memcpy(r->clientProof, hello + 16, 32);
    unsigned char expected[32];
    if (TestPhoneClientProof(b.pairingCode, r->phoneNonce, r->clientNonce, expected)) {
        r->proofVerified = memcmp(expected, r->clientProof, 32) == 0;
    }
    // A scripted verdict wins over the check: with verdict 0 a client with a wrong proof is still
    // let in, while proofVerified stays 0.
    int verdict = b.verdict >= 0 ? b.verdict : (r->proofVerified ? 0 : 1);
    if (!TestPhoneSendByte(s, (unsigned char)verdict)) return;
    r->verdictSent = verdict;
    if (verdict != 0 && !b.proofAfterRefusal) return;
    unsigned char proof[32];
    if (!TestPhonePhoneProof(b.pairingCode, r->phoneNonce, r->clientNonce, proof)) return;
    if (b.corruptProofLastByte) proof[31] ^= 0x01;
    if (!TestPhoneSendAll(s, proof, 32)) return;
    r->phoneProofSent = 1;
    if (verdict != 0) return;
    // Set even when there is no handler, so that DrainAndClose then collects the whole request.
    c->recording = 1;
    if (b.handler != NULL) {
        r->handlerRan = 1;
        b.handler(s, b.handlerContext);
    }
}

// Ends a connection without losing what was sent: no reset from unread data.
static void DrainAndClose(PhoneConnection* c, DWORD timeoutMs) {
    shutdown(c->s, SD_SEND);
    DWORD start = GetTickCount();
    char buffer[4096];
    for (;;) {
        // Unsigned subtraction stays right when the tick count wraps around. The budget covers the
        // whole drain, not each read.
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) break;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(c->s, &readable);
        DWORD left = timeoutMs - elapsed;
        timeval wait = {(long)(left / 1000), (long)((left % 1000) * 1000)};
        if (select(0, &readable, NULL, NULL, &wait) != 1) break;
        int n = recv(c->s, buffer, sizeof buffer, 0);
        // A reset (negative) counts as closed just like an orderly end (0).
        if (n <= 0) {
            c->record->clientClosed = 1;
            break;
        }
        if (c->recording) c->record->request.insert(c->record->request.end(), buffer, buffer + n);
    }
    closesocket(c->s);
}

static DWORD WINAPI PhoneThread(void* argument) {
    TestPhone* phone = (TestPhone*)argument;
    const TestPhoneScript& script = phone->script;
    for (int index = 0; script.connections == 0 || index < script.connections; index++) {
        SOCKET s = INVALID_SOCKET;
        // The flag is checked before each wait of at most 50 ms. A failed accept goes round again,
        // so s is still INVALID_SOCKET after the loop only when a stop was asked for.
        while (InterlockedCompareExchange(&phone->stop, 0, 0) == 0) {
            fd_set readable;
            FD_ZERO(&readable);
            FD_SET(phone->listener, &readable);
            timeval wait = {0, 50000};
            if (select(0, &readable, NULL, NULL, &wait) == 1) {
                s = accept(phone->listener, NULL, NULL);
                if (s != INVALID_SOCKET) break;
            }
        }
        if (s == INVALID_SOCKET) break;
        InterlockedIncrement(&phone->accepted);
        DWORD timeout = script.recvTimeoutMs;
        setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeout, sizeof timeout);
        // A send to a client that has gone must end too: under Wine a blocked
        // send was once not woken by the client's close, and the phone never
        // finished. A minute is longer than any test keeps a client from reading.
        DWORD sendTimeout = 60000;
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char*)&sendTimeout, sizeof sendTimeout);
        BOOL noDelay = TRUE;
        setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&noDelay, sizeof noDelay);

        TestPhoneBehaviour fallback;
        // With two behaviours, connections 0 to 3 use entries 0, 1, 1, 1. The reference stays
        // valid because the script is not changed after the start.
        const TestPhoneBehaviour& b =
            script.behaviours.empty()
                ? fallback
                : script.behaviours[(size_t)index < script.behaviours.size() ? index : script.behaviours.size() - 1];
        TestPhoneRecord* record = new TestPhoneRecord();
        PhoneConnection connection = {s, b.sendLimit, record, 0, 0};
        // Must come before the handshake, because the helpers look up the cap and the record by
        // socket.
        AddConnection(&connection);
        RunHandshake(&connection, b);
        DrainAndClose(&connection, script.drainTimeoutMs);
        RemoveConnection(&connection);
        EnterCriticalSection(&phone->lock);
        phone->records.push_back(*record);
        LeaveCriticalSection(&phone->lock);
        delete record;
    }
    return 0;
}

TestPhone* TestPhoneStart(const TestPhoneScript& script) {
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        printf("  test phone: socket failed: %d\n", WSAGetLastError());
        return NULL;
    }
    // Earlier connections of the same program may still be in TIME_WAIT.
    BOOL reuse = TRUE;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, (const char*)&reuse, sizeof reuse);
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(PhonePort);
    local.sin_addr.s_addr = inet_addr(script.address.c_str());
    // Listening starts before the thread does, so a client may connect as soon as TestPhoneStart
    // returns; connections wait in the backlog while another is served.
    if (bind(listener, (sockaddr*)&local, sizeof local) != 0 || listen(listener, 8) != 0) {
        printf("  test phone: cannot listen on %s:%d: %d\n", script.address.c_str(), PhonePort, WSAGetLastError());
        closesocket(listener);
        return NULL;
    }
    TestPhone* phone = new TestPhone();
    // The script is copied, but handlerContext only as a pointer: what it points to must live
    // until TestPhoneFinish returns.
    phone->script = script;
    phone->listener = listener;
    phone->stop = 0;
    phone->accepted = 0;
    InitializeCriticalSection(&phone->lock);
    phone->thread = CreateThread(NULL, 0, PhoneThread, phone, 0, NULL);
    if (phone->thread == NULL) {
        printf("  test phone: CreateThread failed: %lu\n", GetLastError());
        closesocket(listener);
        DeleteCriticalSection(&phone->lock);
        delete phone;
        return NULL;
    }
    return phone;
}

// With connections set to 0 the thread does not end by itself, so the wait runs into its time-out.
int TestPhoneWait(TestPhone* phone, DWORD timeoutMs) {
    if (phone == NULL) return 0;
    return WaitForSingleObject(phone->thread, timeoutMs) == WAIT_OBJECT_0;
}

int TestPhoneAccepted(TestPhone* phone) {
    return phone == NULL ? 0 : (int)InterlockedCompareExchange(&phone->accepted, 0, 0);
}

std::vector<TestPhoneRecord> TestPhoneFinish(TestPhone* phone) {
    std::vector<TestPhoneRecord> records;
    if (phone == NULL) return records;
    // Scripted connections not accepted by now are dropped; a test that needs them all calls
    // TestPhoneWait first.
    InterlockedExchange(&phone->stop, 1);
    // The thread checks the flag every 50 ms while it waits for a client; a
    // connection in progress ends by itself within its time-outs.
    WaitForSingleObject(phone->thread, INFINITE);
    CloseHandle(phone->thread);
    closesocket(phone->listener);
    // The thread has ended, so no lock is needed to read its records.
    records = phone->records;
    DeleteCriticalSection(&phone->lock);
    delete phone;
    return records;
}
