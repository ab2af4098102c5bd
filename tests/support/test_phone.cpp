// The test phone's threads: accepting, the greeting and proofs with their
// scripted faults, and the orderly end of every connection.
#include <stdio.h>
#include <string.h>

#include "test_phone_internal.h"

#include <bcrypt.h>

// Exchanging 0 for 0 changes nothing; it is an atomic read of the flag that TestPhoneFinish sets
// from another thread.
int IsPhoneStopping(TestPhone* phone) { return InterlockedCompareExchange(&phone->stop, 0, 0) != 0; }

// field must point into phone->figures. Changes of active go through here, so the peak is updated
// under the same lock: when active runs 1, 2, 3, 2, mostActive stays at 3.
void CountPhoneFigure(TestPhone* phone, long* field, long delta) {
    EnterCriticalSection(&phone->lock);
    *field += delta;
    if (phone->figures.active > phone->figures.mostActive) phone->figures.mostActive = phone->figures.active;
    LeaveCriticalSection(&phone->lock);
}

// Lingering for zero seconds makes closesocket send a reset instead of an orderly end. Nothing is
// closed here: the flag tells DrainAndClose to skip its shutdown and draining, which would end the
// connection in an orderly way first.
void TestPhoneReset(SOCKET s) {
    linger off = {1, 0};
    setsockopt(s, SOL_SOCKET, SO_LINGER, (const char*)&off, sizeof off);
    PhoneConnection* c = FindPhoneConnection(s);
    if (c != NULL) c->reset = 1;
}

// Holds the connection open without answering, until the phone is being finished or the client's
// side ends. Waiting in slices of 100 ms is what lets it notice the stop flag.
void TestPhoneStall(SOCKET s) {
    PhoneConnection* c = FindPhoneConnection(s);
    for (;;) {
        if (c != NULL && IsPhoneStopping(c->phone)) return;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval wait = {0, 100000};
        if (select(0, &readable, NULL, NULL, &wait) != 1) continue;
        char probe[1];
        // MSG_PEEK: data that arrives is left unread, so a sender blocks.
        int n = recv(s, probe, 1, MSG_PEEK);
        if (n <= 0) return;
        // Peeked data keeps the socket readable, so select returns at once from then on; without
        // this pause the loop would spin.
        Sleep(100);
    }
}

static void RandomNonce(unsigned char nonce[16]) {
    // A nonzero status means failure. The bytes then come from the tick count, so the handshake
    // goes on with some nonce instead of ending here.
    if (BCryptGenRandom(NULL, nonce, 16, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0) {
        for (int i = 0; i < 16; i++) nonce[i] = (unsigned char)(GetTickCount() * 31 + i * 7);
    }
}

// Greeting and proofs; 1 when the handshake succeeded both ways.
static int RunHandshake(PhoneConnection* c, const TestPhoneBehaviour& b) {
    // The record is filled in step by step, so after a return of 0 it shows how far the handshake
    // came. Scripted faults return 0 as well, which keeps the handler from running.
    TestPhoneRecord* r = c->record;
    SOCKET s = c->s;
    if (b.stallBeforeGreeting) {
        TestPhoneStall(s);
        return 0;
    }
    if (b.greetingDelayMs > 0) Sleep(b.greetingDelayMs);
    if (b.fixedNonce) {
        memcpy(r->phoneNonce, b.nonce, 16);
    } else {
        RandomNonce(r->phoneNonce);
    }
    // The greeting is 4 bytes of magic, cut or padded with zeros, 16 bytes of nonce, the name's
    // length in 2 bytes with the high one first, and the name. A name of 300 bytes gives the
    // length bytes 0x01 0x2C and a greeting of 322 bytes before any early bytes.
    std::string greeting = b.magic.substr(0, 4);
    while (greeting.size() < 4) greeting += '\0';
    greeting.append((const char*)r->phoneNonce, 16);
    greeting += (char)(b.name.size() >> 8);
    greeting += (char)(b.name.size() & 0xFF);
    greeting += b.name;
    // Early bytes leave in the greeting's send, so that they arrive with it.
    greeting += b.earlyBytes;
    if (b.greetingPerByte) {
        // Together with TCP_NODELAY, set in ServeConnection, the separate sends and pauses tend to
        // deliver the greeting in pieces, so a client has to collect it over several reads.
        for (size_t i = 0; i < greeting.size(); i++) {
            if (!TestPhoneSendAll(s, greeting.data() + i, 1)) return 0;
            Sleep(1);
        }
    } else if (!TestPhoneSendAll(s, greeting.data(), (int)greeting.size())) {
        return 0;
    }
    r->greetingSent = 1;
    if (b.closeAfterGreeting) return 0;
    if (b.resetAfterGreeting) {
        TestPhoneReset(s);
        return 0;
    }
    if (b.stallAfterGreeting) {
        TestPhoneStall(s);
        return 0;
    }

    unsigned char hello[48];
    int got = 0;
    // TCP may split the 16-byte nonce and 32-byte proof anywhere, for example into 20 and 28
    // bytes. Asking for no more than 48 - got leaves what the client sends next to the handler.
    while (got < 48) {
        int n = recv(s, (char*)hello + got, 48 - got, 0);
        if (n <= 0) break;
        got += n;
    }
    // Stored before the length check, so that a client that stopped early shows up with its count,
    // such as 20.
    r->clientBytes = got;
    if (got < 48) return 0;
    memcpy(r->clientNonce, hello, 16);
    memcpy(r->clientProof, hello + 16, 32);
    unsigned char expected[32];
    if (TestPhoneClientProof(b.pairingCode, r->phoneNonce, r->clientNonce, expected)) {
        r->proofVerified = memcmp(expected, r->clientProof, 32) == 0;
    }
    // A scripted verdict of 0 or more wins over the check: 0 accepts even a wrong proof, while
    // proofVerified still records the true comparison. With a negative verdict, a good proof gives
    // 0 and a bad one gives 1.
    int verdict = b.verdict >= 0 ? b.verdict : (r->proofVerified ? 0 : 1);
    if (!TestPhoneSendByte(s, (unsigned char)verdict)) return 0;
    r->verdictSent = verdict;
    if (verdict != 0 && !b.proofAfterRefusal) return 0;
    unsigned char proof[32];
    if (!TestPhonePhoneProof(b.pairingCode, r->phoneNonce, r->clientNonce, proof)) return 0;
    // Flips one bit, for example 0x4A to 0x4B, so only a client that compares the proof to its
    // very last byte notices.
    if (b.corruptProofLastByte) proof[31] ^= 0x01;
    if (!TestPhoneSendAll(s, proof, 32)) return 0;
    r->phoneProofSent = 1;
    // After a refusal the proof may have been sent, but the handshake still counts as failed.
    return verdict == 0;
}

// Ends a connection without losing what was sent: no reset from unread data.
// A phone being finished stops waiting once the client has gone quiet, unless
// its records are read: then whether the client closed is part of the record,
// and a close that a loaded machine delivers late must still be seen.
static void DrainAndClose(PhoneConnection* c, DWORD timeoutMs) {
    if (c->reset) {
        closesocket(c->s);
        return;
    }
    // Sends the end of the stream after the data already queued, while the receiving side stays
    // open for the loop below. Closing with unread data would make Windows reset the connection,
    // and the client could lose the phone's last bytes.
    shutdown(c->s, SD_SEND);
    DWORD start = GetTickCount();
    char buffer[4096];
    for (;;) {
        // Unsigned subtraction stays right when the tick count wraps: from 0xFFFFFFF0 to 0x10
        // gives 32 ms.
        DWORD elapsed = GetTickCount() - start;
        if (elapsed >= timeoutMs) break;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(c->s, &readable);
        // Waits in slices of at most 100 ms to notice the stop flag; a time-out of 250 ms is
        // waited as 100, 100 and 50.
        DWORD left = timeoutMs - elapsed < 100 ? timeoutMs - elapsed : 100;
        timeval wait = {0, (long)(left * 1000)};
        int ready = select(0, &readable, NULL, NULL, &wait);
        if (ready < 0) break;
        if (ready == 0) {
            if (IsPhoneStopping(c->phone) && !c->recording) break;
            continue;
        }
        int n = recv(c->s, buffer, sizeof buffer, 0);
        // An orderly close and a receive error both count as closed. Leaving the loop by time-out
        // or stop flag does not set clientClosed.
        if (n <= 0) {
            c->record->clientClosed = 1;
            break;
        }
        // Bytes the handler left unread are appended to the request, so the record holds them too.
        if (c->recording) c->record->request.insert(c->record->request.end(), buffer, buffer + n);
    }
    closesocket(c->s);
}

static const TestPhoneBehaviour& BehaviourFor(const TestPhoneScript& script, long index,
                                              const TestPhoneBehaviour& fallback) {
    if (script.behaviours.empty()) return fallback;
    // The last behaviour repeats for all later connections: with three, indexes 0, 1, 2 and 5 use
    // 0, 1, 2 and 2. The result refers into the script or to fallback, so both must outlive its
    // use.
    size_t last = script.behaviours.size() - 1;
    return script.behaviours[(size_t)index < last ? (size_t)index : last];
}

// One connection from accept to close.
static void ServeConnection(TestPhone* phone, SOCKET s, long index) {
    const TestPhoneScript& script = phone->script;
    DWORD timeout = script.recvTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeout, sizeof timeout);
    // With 0 the option is left alone, and by default a blocking send on Windows has no time
    // limit.
    if (script.sendTimeoutMs > 0) {
        timeout = script.sendTimeoutMs;
        setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char*)&timeout, sizeof timeout);
    }
    BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&noDelay, sizeof noDelay);
    CountPhoneFigure(phone, &phone->figures.active, 1);

    TestPhoneBehaviour fallback;
    const TestPhoneBehaviour& b = BehaviourFor(script, index, fallback);
    TestPhoneRecord* record = new TestPhoneRecord();
    // Lives on this stack and is registered so that code given only the socket can find it through
    // FindPhoneConnection. It must be removed again before this function returns.
    PhoneConnection connection = {phone, s, b.sendLimit, record, 0, 0, 0};
    AddPhoneConnection(&connection);
    if (RunHandshake(&connection, b)) {
        CountPhoneFigure(phone, &phone->figures.handshakes, 1);
        // Set only after the handshake, so the greeting exchange and whatever a refused client
        // still sends stay out of the request.
        connection.recording = script.keepRecords;
        if (b.serveFiles) {
            record->handlerRan = 1;
            ServePhoneFiles(&connection);
        } else if (b.handler != NULL) {
            record->handlerRan = 1;
            b.handler(s, b.handlerContext);
        }
    }
    DrainAndClose(&connection, script.drainTimeoutMs);
    RemovePhoneConnection(&connection);
    if (script.keepRecords) {
        EnterCriticalSection(&phone->lock);
        // Concurrent connections may end out of order. If index 2 ends first, the list grows to
        // three and slots 0 and 1 hold empty records until their connections end.
        if (phone->records.size() <= (size_t)index) phone->records.resize((size_t)index + 1);
        phone->records[(size_t)index] = *record;
        LeaveCriticalSection(&phone->lock);
    }
    delete record;
    // Comes last, so that once active is back at 0 the record has been stored.
    CountPhoneFigure(phone, &phone->figures.active, -1);
}

// Allocated on the heap because StartConnectionThread may return before the new thread reads it.
// The thread deletes it; the starter does so only when no thread was created.
struct ConnectionStart {
    TestPhone* phone;
    SOCKET s;
    long index;
};

static DWORD WINAPI ConnectionThread(void* argument) {
    ConnectionStart* start = (ConnectionStart*)argument;
    ServeConnection(start->phone, start->s, start->index);
    delete start;
    return 0;
}

static void CloseFinishedThreads(TestPhone* phone) {
    EnterCriticalSection(&phone->lock);
    for (size_t i = 0; i < phone->threads.size();) {
        // A time-out of 0 only asks whether the thread has ended, so the lock is not held for a
        // wait. After an erase the next handle moves to position i, which is why i then stays.
        if (WaitForSingleObject(phone->threads[i], 0) == WAIT_OBJECT_0) {
            CloseHandle(phone->threads[i]);
            phone->threads.erase(phone->threads.begin() + i);
        } else {
            i++;
        }
    }
    LeaveCriticalSection(&phone->lock);
}

// Serves s on a thread of its own; when none can start, the connection is closed.
static void StartConnectionThread(TestPhone* phone, SOCKET s, long index) {
    ConnectionStart* start = new ConnectionStart{phone, s, index};
    // A small stack: a test may leave little address space.
    HANDLE thread = CreateThread(NULL, 256 << 10, ConnectionThread, start, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
    // The connection has already been counted and keeps its index, but it never becomes active and
    // stores no record.
    if (thread == NULL) {
        closesocket(s);
        delete start;
        return;
    }
    EnterCriticalSection(&phone->lock);
    phone->threads.push_back(thread);
    size_t running = phone->threads.size();
    LeaveCriticalSection(&phone->lock);
    // Handles are otherwise kept until the phone is finished, so a long run would pile them up.
    // Threads still running keep theirs.
    if (running > 64) CloseFinishedThreads(phone);
}

// INVALID_SOCKET once the phone is being finished.
static SOCKET AcceptNext(TestPhone* phone) {
    while (!IsPhoneStopping(phone)) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(phone->listener, &readable);
        timeval wait = {0, 50000};
        if (select(0, &readable, NULL, NULL, &wait) == 1) {
            SOCKET s = accept(phone->listener, NULL, NULL);
            // A client can vanish between select and accept; the loop then waits for the next one.
            if (s != INVALID_SOCKET) return s;
        }
    }
    return INVALID_SOCKET;
}

static DWORD WINAPI AcceptThread(void* argument) {
    TestPhone* phone = (TestPhone*)argument;
    const TestPhoneScript& script = phone->script;
    // connections 0 means no limit. Without concurrent, each client is served on this thread, and
    // the next one waits in the listen queue until that connection has ended.
    for (long index = 0; script.connections == 0 || index < script.connections; index++) {
        SOCKET s = AcceptNext(phone);
        if (s == INVALID_SOCKET) break;
        CountPhoneFigure(phone, &phone->figures.connections, 1);
        if (script.concurrent) {
            StartConnectionThread(phone, s, index);
        } else {
            ServeConnection(phone, s, index);
        }
    }
    return 0;
}

TestPhoneScript TestPhoneScriptFor(const std::string& address, const std::string& name,
                                   const std::string& pairingCode, int connections, TestPhoneHandler handler,
                                   void* context) {
    TestPhoneScript script;
    script.address = address;
    script.connections = connections;
    TestPhoneBehaviour b;
    b.name = name;
    b.pairingCode = pairingCode;
    b.handler = handler;
    b.handlerContext = context;
    // A single behaviour serves every connection, because BehaviourFor repeats the last one.
    script.behaviours.push_back(b);
    return script;
}

TestPhoneScript TestPhoneFilesScript(const std::string& address, const std::string& name,
                                     const std::string& pairingCode) {
    TestPhoneScript script = TestPhoneScriptFor(address, name, pairingCode, 0);
    script.behaviours[0].serveFiles = 1;
    script.concurrent = 1;
    // Without records TestPhoneFinish returns an empty list, and DrainAndClose may stop as soon as
    // the phone is being finished and the client is quiet.
    script.keepRecords = 0;
    // Long enough for the plug-in's own 60-second time-outs to act first.
    script.recvTimeoutMs = 120000;
    script.sendTimeoutMs = 120000;
    return script;
}

TestPhone* TestPhoneStart(const TestPhoneScript& script) {
    WSADATA wsaData;
    // Windows counts these calls, so each failure path below and TestPhoneFinish must make one
    // matching WSACleanup.
    if (WSAStartup(0x0202, &wsaData) != 0) {
        printf("  test phone: WSAStartup failed\n");
        return NULL;
    }
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) {
        printf("  test phone: socket failed: %d\n", WSAGetLastError());
        WSACleanup();
        return NULL;
    }
    // Earlier connections of the same program may still be in TIME_WAIT.
    BOOL reuse = TRUE;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, (const char*)&reuse, sizeof reuse);
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(TestPhonePort);
    // inet_addr understands only numeric addresses, not host names. The port is the same for all
    // phones, so phones running side by side need addresses of their own.
    local.sin_addr.s_addr = inet_addr(script.address.c_str());
    if (bind(listener, (sockaddr*)&local, sizeof local) != 0 || listen(listener, 64) != 0) {
        printf("  test phone: cannot listen on %s:%d: %d\n", script.address.c_str(), TestPhonePort, WSAGetLastError());
        closesocket(listener);
        WSACleanup();
        return NULL;
    }
    TestPhone* phone = new TestPhone();
    // The script is copied, so the caller's may go away. Everything the accepting thread reads
    // must be set before CreateThread, as it may run at once.
    phone->script = script;
    phone->listener = listener;
    phone->stop = 0;
    memset(&phone->figures, 0, sizeof phone->figures);
    InitializeCriticalSection(&phone->lock);
    phone->folders.insert("/");
    phone->acceptThread = CreateThread(NULL, 0, AcceptThread, phone, 0, NULL);
    if (phone->acceptThread == NULL) {
        printf("  test phone: CreateThread failed: %lu\n", GetLastError());
        closesocket(listener);
        DeleteCriticalSection(&phone->lock);
        delete phone;
        WSACleanup();
        return NULL;
    }
    return phone;
}

int TestPhoneQuiesce(TestPhone* phone, DWORD timeoutMs) {
    if (phone == NULL) return 0;
    DWORD start = GetTickCount();
    for (;;) {
        CloseFinishedThreads(phone);
        EnterCriticalSection(&phone->lock);
        // Both parts are needed: a thread just started has not raised active yet, and a connection
        // served on the accepting thread has no entry in threads.
        int idle = phone->figures.active == 0 && phone->threads.empty();
        LeaveCriticalSection(&phone->lock);
        if (idle) return 1;
        if (GetTickCount() - start > timeoutMs) return 0;
        Sleep(20);
    }
}

int TestPhoneWait(TestPhone* phone, DWORD timeoutMs) {
    if (phone == NULL) return 0;
    DWORD start = GetTickCount();
    // The accepting thread ends by itself only after script.connections clients. With 0 it runs
    // until TestPhoneFinish, so this wait times out and returns 0.
    if (WaitForSingleObject(phone->acceptThread, timeoutMs) != WAIT_OBJECT_0) return 0;
    if (!phone->script.concurrent) return 1;
    DWORD elapsed = GetTickCount() - start;
    // Both waits share one limit: if accepting took 1200 of 5000 ms, 3800 remain for the
    // connections.
    return TestPhoneQuiesce(phone, elapsed < timeoutMs ? timeoutMs - elapsed : 0);
}

int TestPhoneAccepted(TestPhone* phone) { return phone == NULL ? 0 : (int)TestPhoneCount(phone).connections; }

TestPhoneFigures TestPhoneCount(TestPhone* phone) {
    TestPhoneFigures figures;
    memset(&figures, 0, sizeof figures);
    if (phone == NULL) return figures;
    EnterCriticalSection(&phone->lock);
    figures = phone->figures;
    LeaveCriticalSection(&phone->lock);
    return figures;
}

std::vector<TestPhoneRecord> TestPhoneFinish(TestPhone* phone) {
    std::vector<TestPhoneRecord> records;
    if (phone == NULL) return records;
    InterlockedExchange(&phone->stop, 1);
    // The accepting thread checks the flag every 50 ms while it waits for a
    // client; a connection in progress ends by itself within its time-outs.
    WaitForSingleObject(phone->acceptThread, INFINITE);
    CloseHandle(phone->acceptThread);
    closesocket(phone->listener);
    // Only the accepting thread adds handles and it has ended, so the list is complete and needs
    // no lock. A handler must return by itself, or this waits forever.
    for (HANDLE thread : phone->threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    // Copied after every thread has ended, so late connections are included. The phone pointer is
    // invalid once this function returns.
    records = phone->records;
    DeleteCriticalSection(&phone->lock);
    delete phone;
    WSACleanup();
    return records;
}
