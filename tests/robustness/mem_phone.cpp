/*
 * Runs a scripted phone server on one local address, with its files and folders in memory tables.
 * MemPhoneStart binds the listener and starts AcceptLoop, which gives each accepted socket its own
 * ServeConnection thread; that thread does the handshake, reads one request code and path, hands
 * over to the matching Serve function and then ends the connection. The connection threads, the
 * accept thread and the test's own calls share one MemPhone, whose tables, thread list and figures
 * are guarded by its lock. Replies go out after the lock is released, so a slow or stalled client
 * does not hold up the others. MemPhoneStop must be the last call on a phone, because it frees it.
 */
#include "mem_phone.h"

#include <bcrypt.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include <map>
#include <set>

#include "testphone.h"

// The options and the listener are set before the accept thread starts and stay as they are until
// the stop. The tables, the thread list and the figures change while connections run, so they need
// the lock.
struct MemPhone {
    MemPhoneOptions options;
    SOCKET listener;
    HANDLE acceptThread;
    // Written and read with Interlocked calls, not under the lock. Waiting loops poll it, so a
    // stop is noticed at the next poll, not at once.
    volatile LONG stop;
    CRITICAL_SECTION lock;
    // Keys here and in folders are paths as Normal returns them; a key stored in another form
    // would not be found by the lookups.
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
    std::vector<HANDLE> threads;
    MemPhoneFigures figures;
};

// Allocated by AcceptLoop and deleted by the connection's own thread, or by AcceptLoop when that
// thread cannot be created.
struct MemConnection {
    MemPhone* phone;
    SOCKET s;
    int reset;  // closed at once, with a reset
};

// "/a/b" gives "/a", and "/a" gives "/". The root is its own parent, so a loop that walks upwards
// must stop at "/" itself.
static std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

static std::string LastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a/b/" and "/a//b" name the same folder as "/a/b".
static std::string Normal(const std::string& path) {
    // For "a//b/" the loop leaves "a/b/", then the last slash goes and a leading one is added:
    // "/a/b". An empty path becomes "/", and "/" stays as it is.
    std::string out;
    for (char c : path) {
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    if (out.empty() || out[0] != '/') out = "/" + out;
    return out;
}

static int StartsWith(const std::string& text, const char* start) { return text.compare(0, strlen(start), start) == 0; }

// Looks at the last component only: "/lost-x/a" is not marked, "/x/lost-a" is. The path must be
// normalised first, since a trailing slash would make the last component empty.
static int Marked(const std::string& path, const char* marker) { return StartsWith(LastComponent(path), marker); }

// SO_LINGER 0: the close that follows at once sends a reset.
static void Reset(MemConnection* c) {
    linger off = {1, 0};
    setsockopt(c->s, SOL_SOCKET, SO_LINGER, (const char*)&off, sizeof off);
    // Tells ServeConnection to skip the orderly shutdown and the draining and go straight to
    // closesocket, which is what sends the reset.
    c->reset = 1;
}

// Waits, sending and reading nothing, until the client closes or the phone
// stops.
static void Stall(MemConnection* c) {
    for (;;) {
        // Exchanging 0 for 0 changes nothing and serves as an atomic read. With the 100 ms select
        // below, a stalled connection sees the stop soon, which MemPhoneStop relies on when it
        // waits for the threads.
        if (InterlockedCompareExchange(&c->phone->stop, 0, 0) != 0) return;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(c->s, &readable);
        timeval wait = {0, 100000};
        if (select(0, &readable, NULL, NULL, &wait) != 1) continue;
        char probe[1];
        // MSG_PEEK: data that arrives is left unread, so a sender blocks.
        int n = recv(c->s, probe, 1, MSG_PEEK);
        // 0 is the client's orderly close, a negative value a reset or another socket error.
        if (n <= 0) return;
        // Unread data keeps the socket readable, so select returns at once; without the pause this
        // loop would spin.
        Sleep(100);
    }
}

// Ends a connection after a misbehaviour marker: orderly, reset or stalled.
static void EndEarly(MemConnection* c, const std::string& path) {
    if (Marked(path, "reset-")) {
        Reset(c);
    } else if (Marked(path, "stall-") || Marked(path, "halt-")) {
        Stall(c);
    } else {
        // Only the sending side is closed here. ServeConnection then reads on until the client
        // closes, so that the bytes already sent still arrive.
        shutdown(c->s, SD_SEND);
    }
}

// Returns 1 only when the client's proof matched and the phone's own proof was sent. On 0 the
// caller serves no request and just ends the connection.
static int Handshake(MemConnection* c) {
    const MemPhoneOptions& o = c->phone->options;
    if (o.stallBeforeGreeting) {
        Stall(c);
        return 0;
    }
    unsigned char nonce[16];
    BCryptGenRandom(NULL, nonce, sizeof nonce, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    // The length is given because the random bytes may contain a zero, which would end a plain C
    // string early.
    std::string greeting = "VTR1" + std::string((const char*)nonce, 16);
    greeting += (char)(o.name.size() >> 8);
    greeting += (char)(o.name.size() & 0xFF);
    greeting += o.name;
    if (!TestPhoneSendAll(c->s, greeting.data(), (int)greeting.size())) return 0;
    if (o.resetAfterGreeting) {
        Reset(c);
        return 0;
    }
    if (o.stallAfterGreeting) {
        Stall(c);
        return 0;
    }
    unsigned char hello[48];
    // The client's proof is the last 32 of these 48 bytes, hence the offset of 16 in the
    // comparison.
    if (!TestPhoneRecvAll(c->s, hello, 48)) return 0;
    unsigned char expected[32];
    TestPhoneClientProof(o.pairingCode, nonce, hello, expected);
    int verified = memcmp(expected, hello + 16, 32) == 0;
    // The verdict byte is 0 for accepted and 1 for refused. It is sent in both cases, so a client
    // with a wrong key gets an answer, but the phone's proof follows only an accepted one.
    if (!TestPhoneSendByte(c->s, verified ? 0 : 1) || !verified) return 0;
    unsigned char proof[32];
    TestPhonePhoneProof(o.pairingCode, nonce, hello, proof);
    return TestPhoneSendAll(c->s, proof, 32);
}

// Sends nothing itself: it appends one entry to out, and the caller sends many at once. An entry
// is a 1, the name length in two bytes, the name, the folder flag, then size and time in eight
// bytes each, high byte first, so a name of n bytes takes n + 20. A size of 258 ends in the bytes
// 1 and 2.
static int SendEntry(std::string* out, const std::string& name, int folder, uint64_t size) {
    out->push_back(1);
    out->push_back((char)(name.size() >> 8));
    out->push_back((char)(name.size() & 0xFF));
    out->append(name);
    out->push_back(folder ? 1 : 0);
    for (int i = 0; i < 8; i++) out->push_back((char)(size >> (56 - 8 * i)));
    for (int i = 0; i < 8; i++) out->push_back((char)(MemPhoneTime >> (56 - 8 * i)));
    return 1;
}

static void ServeList(MemConnection* c, const std::string& rawPath) {
    MemPhone* phone = c->phone;
    std::string path = Normal(rawPath);
    if (Marked(path, "hush-")) {
        Stall(c);
        return;
    }
    std::string last = LastComponent(path);
    std::vector<std::pair<std::string, uint64_t> > files;
    std::vector<std::string> folders;
    int exists = 0;
    // -1 stands for a folder from the tables; 0 or more is the number of entries to make up, so
    // "big-0" is an existing, empty folder.
    long generated = -1;
    if (StartsWith(last, "big-")) {
        generated = atol(last.c_str() + 4);
        exists = 1;
    } else {
        // The names and sizes are copied out under the lock and sent later without it. The listing
        // is therefore one consistent moment, even if uploads or deletions run meanwhile.
        EnterCriticalSection(&phone->lock);
        exists = path == "/" || phone->folders.count(path) > 0;
        for (const auto& f : phone->files) {
            // The parent must be equal, not just a prefix, so only direct children are listed:
            // "/a/b/c" shows up under "/a/b" but not under "/a".
            if (Parent(f.first) == path) files.push_back(std::make_pair(LastComponent(f.first), f.second.size()));
        }
        for (const std::string& f : phone->folders) {
            if (f != "/" && Parent(f) == path) folders.push_back(LastComponent(f));
        }
        LeaveCriticalSection(&phone->lock);
    }
    if (!exists) {
        TestPhoneSendStatus(c->s, 1, "no such folder: " + path);
        return;
    }
    if (!TestPhoneSendByte(c->s, 0)) return;
    int early = Marked(path, "lost-") || Marked(path, "reset-") || Marked(path, "stall-") || Marked(path, "halt-");
    std::string out;
    if (generated >= 0) {
        long stopAt = early ? generated / 2 : generated;
        char name[64];
        for (long i = 0; i < stopAt; i++) {
            snprintf(name, sizeof name, "entry_%06ld.dat", i);
            SendEntry(&out, name, 0, (uint64_t)i);
            // Keeps memory small for huge listings. A generated entry with a six-digit number
            // takes 36 bytes, so the first batch goes out after 1667 entries, at 60012 bytes.
            if (out.size() > 60000) {
                if (!TestPhoneSendAll(c->s, out.data(), (int)out.size())) return;
                out.clear();
            }
        }
    } else {
        // One counter runs through both loops, folders first, and half is rounded down. With 3
        // folders and 4 files an early end sends 3 entries, which are the folders and no file.
        size_t total = folders.size() + files.size(), sent = 0;
        for (const std::string& f : folders) {
            if (early && sent++ >= total / 2) break;
            SendEntry(&out, f, 1, 0);
        }
        for (const auto& f : files) {
            if (early && sent++ >= total / 2) break;
            SendEntry(&out, f.first, 0, f.second);
        }
    }
    // An entry cut off inside its name: marker, a length of 16, 4 bytes.
    if (Marked(path, "halt-")) out += std::string("\x01\x00\x10" "part", 7);
    if (!TestPhoneSendAll(c->s, out.data(), (int)out.size())) return;
    if (early) {
        EndEarly(c, path);
        return;
    }
    // A 0 where the next entry's 1 would stand ends the listing. The early endings return before
    // this, so the client can tell a cut listing from a complete one.
    TestPhoneSendByte(c->s, 0);
}

static void ServeGet(MemConnection* c, const std::string& rawPath) {
    std::string path = Normal(rawPath);
    std::string content;
    // Works on a copy taken under the lock, so the file may be replaced or deleted while it is
    // being sent.
    if (!MemPhoneReadFile(c->phone, path, &content)) {
        TestPhoneSendStatus(c->s, 1, "no such file: " + path);
        return;
    }
    // The full size is announced even when only half will follow; that is how the client can
    // notice the missing part. An empty file ends after these fields, as the loop below does not
    // run.
    if (!TestPhoneSendByte(c->s, 0) || !TestPhoneSendU64(c->s, content.size()) || !TestPhoneSendU64(c->s, MemPhoneTime)) {
        return;
    }
    int early = Marked(path, "lost-") || Marked(path, "reset-") || Marked(path, "stall-");
    size_t end = early ? content.size() / 2 : content.size();
    size_t piece = Marked(path, "slow-") ? 65536 : 1 << 20;
    // Half of a 3 MiB file is 1572864 bytes, which goes out as one piece of 1048576 and one of
    // 524288.
    for (size_t pos = 0; pos < end; pos += piece) {
        size_t n = end - pos < piece ? end - pos : piece;
        if (!TestPhoneSendAll(c->s, content.data() + pos, (int)n)) return;
        if (Marked(path, "slow-")) Sleep(30);
    }
    if (early) EndEarly(c, path);
}

static void ServePut(MemConnection* c, const std::string& rawPath) {
    std::string path = Normal(rawPath);
    unsigned char overwrite;
    uint64_t size, time;
    // The time must be read to reach the end of the request, but it is not kept: downloads and
    // listings send MemPhoneTime for every file.
    if (!TestPhoneRecvByte(c->s, &overwrite) || !TestPhoneRecvU64(c->s, &size) || !TestPhoneRecvU64(c->s, &time)) return;
    // MemPhoneHas also looks at the folders, so a folder of that name refuses the upload too.
    if (!overwrite && MemPhoneHas(c->phone, path)) {
        TestPhoneSendStatus(c->s, 2, "exists: " + path);
        return;
    }
    // This first 0 lets the upload go ahead; a second status follows once the content is stored.
    if (!TestPhoneSendByte(c->s, 0)) return;
    int early = Marked(path, "lost-") || Marked(path, "reset-") || Marked(path, "stall-");
    uint64_t wanted = early ? size / 2 : size;
    std::string content;
    // A client may announce any size; room grows with what arrives.
    content.reserve(wanted < (16u << 20) ? (size_t)wanted : (16u << 20));
    if (size > (1ULL << 32)) printf("  memory phone: an upload of %llu bytes announced for %s\n", (unsigned long long)size, path.c_str());
    std::vector<char> buffer(1 << 16);
    int slow = Marked(path, "slow-");
    while (content.size() < wanted) {
        uint64_t left = wanted - content.size();
        // Asks for no more than is left, so nothing beyond the announced content is taken from the
        // stream.
        int n = recv(c->s, buffer.data(), left < buffer.size() ? (int)left : (int)buffer.size(), 0);
        // A client that leaves early stores nothing; the table only gets whole files, at the end.
        if (n <= 0) return;
        content.append(buffer.data(), (size_t)n);
        if (slow) Sleep(30);
    }
    if (early) {
        EndEarly(c, path);
        return;
    }
    if (Marked(path, "hush-")) {
        Stall(c);
        return;
    }
    // Stored before the final status, so a client that has seen the 0 finds the file in its next
    // request.
    MemPhoneAddFile(c->phone, path, content);
    TestPhoneSendByte(c->s, 0);
}

// Code 4 deletes a file or a folder with all it holds; code 5 makes a folder. The status is worked
// out under the lock and sent after it is released.
static void ServeSimple(MemConnection* c, int code, const std::string& rawPath) {
    MemPhone* phone = c->phone;
    std::string path = Normal(rawPath);
    if (Marked(path, "reset-")) {
        Reset(c);
        return;
    }
    if (Marked(path, "hush-")) {
        Stall(c);
        return;
    }
    int status = 0;
    EnterCriticalSection(&phone->lock);
    if (code == 4) {
        int found = phone->files.erase(path) > 0;
        if (phone->folders.count(path)) {
            found = 1;
            // The slash at the end keeps siblings: deleting "/a" removes "/a/x" but leaves "/ab".
            std::string prefix = path + "/";
            for (auto it = phone->files.begin(); it != phone->files.end();) {
                // Erasing invalidates the iterator, so the loop goes on from the one that erase
                // returns.
                it = StartsWith(it->first, prefix.c_str()) ? phone->files.erase(it) : std::next(it);
            }
            for (auto it = phone->folders.begin(); it != phone->folders.end();) {
                it = (*it == path || StartsWith(*it, prefix.c_str())) ? phone->folders.erase(it) : std::next(it);
            }
        }
        status = found ? 0 : 1;
    } else {
        if (phone->folders.count(path) || phone->files.count(path)) {
            status = 2;
        } else {
            // Inserts just this path and does not add or check its parents, unlike
            // MemPhoneAddFolder.
            phone->folders.insert(path);
        }
    }
    LeaveCriticalSection(&phone->lock);
    TestPhoneSendStatus(c->s, status, status == 1 ? "not found" : status == 2 ? "exists" : "");
}

static void ServeMoveOrCopy(MemConnection* c, int code, const std::string& rawFrom) {
    std::string to;
    unsigned char overwrite;
    // The rest of the request, target and overwrite flag, is read before the marker is looked at,
    // so a reset comes after the whole command has arrived.
    if (!TestPhoneRecvString(c->s, &to) || !TestPhoneRecvByte(c->s, &overwrite)) return;
    MemPhone* phone = c->phone;
    std::string from = Normal(rawFrom);
    to = Normal(to);
    if (Marked(from, "reset-")) {
        Reset(c);
        return;
    }
    int status = 0;
    EnterCriticalSection(&phone->lock);
    // Only files are looked up, so a folder as the source gives status 1.
    auto source = phone->files.find(from);
    if (source == phone->files.end()) {
        status = 1;
    } else if (!overwrite && (phone->files.count(to) || phone->folders.count(to))) {
        status = 2;
    } else {
        // The content is copied out first because the erase for a move (code 6) destroys the
        // source entry. A move onto the same path with overwrite thus puts the file back
        // unchanged.
        std::string content = source->second;
        if (code == 6) phone->files.erase(source);
        phone->files[to] = content;
    }
    LeaveCriticalSection(&phone->lock);
    TestPhoneSendStatus(c->s, status, status == 1 ? "not found" : status == 2 ? "exists" : "");
}

// The field must be one of this phone's figures, as it is this phone's lock that guards it. The
// peak is updated in the same locked step, so no rise of active is missed.
static void Count(MemPhone* phone, long* field, long delta) {
    EnterCriticalSection(&phone->lock);
    *field += delta;
    if (phone->figures.active > phone->figures.mostActive) phone->figures.mostActive = phone->figures.active;
    LeaveCriticalSection(&phone->lock);
}

static DWORD WINAPI ServeConnection(void* argument) {
    MemConnection* c = (MemConnection*)argument;
    MemPhone* phone = c->phone;
    // Two minutes for a blocking send or receive. MemPhoneStop waits without limit for these
    // threads, and those calls do not look at stop, so this bounds each of them.
    DWORD timeout = 120000;
    setsockopt(c->s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeout, sizeof timeout);
    setsockopt(c->s, SOL_SOCKET, SO_SNDTIMEO, (const char*)&timeout, sizeof timeout);
    BOOL noDelay = TRUE;
    setsockopt(c->s, IPPROTO_TCP, TCP_NODELAY, (const char*)&noDelay, sizeof noDelay);
    Count(phone, &phone->figures.active, 1);
    if (Handshake(c)) {
        Count(phone, &phone->figures.handshakes, 1);
        unsigned char code;
        std::string path;
        if (TestPhoneRecvByte(c->s, &code) && TestPhoneRecvString(c->s, &path)) {
            // The code comes from the client and indexes an array of 8; larger ones are not
            // counted and, unless the path is marked err-, get no reply.
            if (code < 8) Count(phone, &phone->figures.requests[code], 1);
            if (Marked(Normal(path), "err-")) {
                TestPhoneSendStatus(c->s, 9, "refused on purpose: " + path);
            } else if (code == 1) {
                ServeList(c, path);
            } else if (code == 2) {
                ServeGet(c, path);
            } else if (code == 3) {
                ServePut(c, path);
            } else if (code == 4 || code == 5) {
                ServeSimple(c, code, path);
            } else if (code == 6 || code == 7) {
                ServeMoveOrCopy(c, code, path);
            }
        }
    }
    // An orderly end: read on until the client closes, so that nothing sent
    // is lost to a reset.
    if (!c->reset) shutdown(c->s, SD_SEND);
    char drain[4096];
    DWORD start = GetTickCount();
    // The unsigned difference stays right when the tick count wraps. The 10 seconds keep a client
    // that does not close from holding the thread for good.
    while (!c->reset && GetTickCount() - start < 10000) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(c->s, &readable);
        timeval wait = {0, 100000};
        int ready = select(0, &readable, NULL, NULL, &wait);
        if (ready < 0) break;
        if (ready == 0) {
            if (InterlockedCompareExchange(&phone->stop, 0, 0) != 0) break;
            continue;
        }
        if (recv(c->s, drain, sizeof drain, 0) <= 0) break;
    }
    closesocket(c->s);
    // Comes before the thread has really ended, so active can be 0 while its handle is still
    // unsignalled; MemPhoneQuiesce therefore checks the thread list as well.
    Count(phone, &phone->figures.active, -1);
    delete c;
    return 0;
}

static void CloseFinishedThreads(MemPhone* phone);

static DWORD WINAPI AcceptLoop(void* argument) {
    MemPhone* phone = (MemPhone*)argument;
    while (InterlockedCompareExchange(&phone->stop, 0, 0) == 0) {
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(phone->listener, &readable);
        timeval wait = {0, 50000};
        // Waits at most 50 ms, so accept is called only when a connection is pending and a stop is
        // noticed between waits.
        if (select(0, &readable, NULL, NULL, &wait) != 1) continue;
        SOCKET s = accept(phone->listener, NULL, NULL);
        if (s == INVALID_SOCKET) continue;
        Count(phone, &phone->figures.connections, 1);
        MemConnection* c = new MemConnection{phone, s, 0};
        // A small stack: a test may leave little address space.
        HANDLE thread = CreateThread(NULL, 256 << 10, ServeConnection, c, STACK_SIZE_PARAM_IS_A_RESERVATION, NULL);
        if (thread == NULL) {
            closesocket(s);
            delete c;
            continue;
        }
        EnterCriticalSection(&phone->lock);
        phone->threads.push_back(thread);
        LeaveCriticalSection(&phone->lock);
        // Handles of ended threads stay in the list until someone sweeps it; doing so above 64
        // keeps a long run from piling them up.
        if (phone->threads.size() > 64) CloseFinishedThreads(phone);
    }
    return 0;
}

// Returns NULL when the socket, the bind, the listen or the accept thread fails. The socket
// already listens when this returns, so a client may connect at once and waits in the backlog
// until it is accepted.
MemPhone* MemPhoneStart(const MemPhoneOptions& options) {
    WSADATA wsaData;
    WSAStartup(0x0202, &wsaData);
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return NULL;
    BOOL reuse = TRUE;
    setsockopt(listener, SOL_SOCKET, SO_REUSEADDR, (const char*)&reuse, sizeof reuse);
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_port = htons(TestPhonePort);
    local.sin_addr.s_addr = inet_addr(options.address.c_str());
    if (bind(listener, (sockaddr*)&local, sizeof local) != 0 || listen(listener, 64) != 0) {
        printf("  memory phone: cannot listen on %s: %d\n", options.address.c_str(), WSAGetLastError());
        closesocket(listener);
        return NULL;
    }
    MemPhone* phone = new MemPhone();
    phone->options = options;
    phone->listener = listener;
    phone->stop = 0;
    memset(&phone->figures, 0, sizeof phone->figures);
    InitializeCriticalSection(&phone->lock);
    // The root has to be put in here, because MemPhoneAddFolder stops before it.
    phone->folders.insert("/");
    phone->acceptThread = CreateThread(NULL, 0, AcceptLoop, phone, 0, NULL);
    if (phone->acceptThread == NULL) {
        closesocket(listener);
        DeleteCriticalSection(&phone->lock);
        delete phone;
        return NULL;
    }
    return phone;
}

// The order matters. Once the accept thread has ended nothing adds to the thread list, so it can
// be walked without the lock. The lock itself goes last, since a connection thread still takes it
// in its final Count. No other call may be using the phone by then. NULL is accepted and ignored.
void MemPhoneStop(MemPhone* phone) {
    if (phone == NULL) return;
    InterlockedExchange(&phone->stop, 1);
    WaitForSingleObject(phone->acceptThread, INFINITE);
    CloseHandle(phone->acceptThread);
    closesocket(phone->listener);
    for (HANDLE thread : phone->threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    DeleteCriticalSection(&phone->lock);
    delete phone;
}

void MemPhoneAddFolder(MemPhone* phone, const std::string& path) {
    EnterCriticalSection(&phone->lock);
    std::string p = Normal(path);
    // For "/a/b/c" this adds "/a/b/c", "/a/b" and "/a". Folders already there are left alone, as
    // the table is a set.
    while (p != "/") {
        phone->folders.insert(p);
        p = Parent(p);
    }
    LeaveCriticalSection(&phone->lock);
}

void MemPhoneAddFile(MemPhone* phone, const std::string& path, const std::string& content) {
    // Takes and releases the lock by itself, so for a moment the folder can be seen without the
    // file. An existing file of that path gets the new content.
    MemPhoneAddFolder(phone, Parent(Normal(path)));
    EnterCriticalSection(&phone->lock);
    phone->files[Normal(path)] = content;
    LeaveCriticalSection(&phone->lock);
}

// Returns 0 and leaves content untouched when there is no such file.
int MemPhoneReadFile(MemPhone* phone, const std::string& path, std::string* content) {
    EnterCriticalSection(&phone->lock);
    auto it = phone->files.find(Normal(path));
    int found = it != phone->files.end();
    if (found) *content = it->second;
    LeaveCriticalSection(&phone->lock);
    return found;
}

static void CloseFinishedThreads(MemPhone* phone) {
    EnterCriticalSection(&phone->lock);
    for (size_t i = 0; i < phone->threads.size();) {
        // The zero time-out only asks whether the thread has ended. Really waiting here would
        // deadlock: the lock is held, and a running connection thread needs it to finish.
        if (WaitForSingleObject(phone->threads[i], 0) == WAIT_OBJECT_0) {
            CloseHandle(phone->threads[i]);
            // The next handle moves into this place, so i stays where it is.
            phone->threads.erase(phone->threads.begin() + i);
        } else {
            i++;
        }
    }
    LeaveCriticalSection(&phone->lock);
}

int MemPhoneQuiesce(MemPhone* phone, DWORD timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        CloseFinishedThreads(phone);
        EnterCriticalSection(&phone->lock);
        int idle = phone->figures.active == 0 && phone->threads.empty();
        LeaveCriticalSection(&phone->lock);
        if (idle) return 1;
        // Checked after a full try, so even a time-out of 0 sweeps the list and tests it once.
        if (GetTickCount() - start > timeoutMs) return 0;
        Sleep(20);
    }
}

int MemPhoneHas(MemPhone* phone, const std::string& path) {
    EnterCriticalSection(&phone->lock);
    std::string p = Normal(path);
    int found = phone->files.count(p) > 0 || phone->folders.count(p) > 0;
    LeaveCriticalSection(&phone->lock);
    return found;
}

// Copies all the figures under one lock, so they belong to the same moment.
MemPhoneFigures MemPhoneCount(MemPhone* phone) {
    EnterCriticalSection(&phone->lock);
    MemPhoneFigures figures = phone->figures;
    LeaveCriticalSection(&phone->lock);
    return figures;
}
