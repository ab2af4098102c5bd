// The reference client's side of the phone protocol: connect, exact sends and
// receives, the nonce from a chosen generator, and the handshake.
#include "bench_session.h"

#include "bench_common.h"

#include "connection/protocol.h"
#include "connection/sha256.h"

#include <string.h>
#include <wincrypt.h>
#include <bcrypt.h>

// Running totals for the whole process; main in the reference program zeroes them before each
// repetition.
Counters counters;

HandshakePhases phases;

// send may take only part of the bytes, so the loop goes on with the rest. A failed call is
// counted too, and a count of 0 succeeds without a call.
int SendExact(SOCKET s, const void* bytes, int count) {
    const char* p = (const char*)bytes;
    while (count > 0) {
        int n = send(s, p, count, 0);
        counters.sendCalls++;
        if (n <= 0) return 0;
        p += n;
        count -= n;
    }
    return 1;
}

// TCP keeps no message boundaries: 22 bytes may arrive as 10 and 12, which makes two counted
// calls. A close by the peer (0) and an error or timeout (negative) both end in failure, with the
// buffer partly filled.
int RecvExact(SOCKET s, void* buffer, int count) {
    char* p = (char*)buffer;
    while (count > 0) {
        int n = recv(s, p, count, 0);
        counters.recvCalls++;
        if (n <= 0) return 0;
        p += n;
        count -= n;
    }
    return 1;
}

// Expects a dotted IPv4 address, since inet_addr does not look up host names. The caller owns the
// returned socket.
SOCKET ConnectTo(const char* address, int port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return s;
    sockaddr_in to;
    ZeroMemory(&to, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)port);
    to.sin_addr.s_addr = inet_addr(address);
    if (connect(s, (sockaddr*)&to, sizeof to) != 0) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    return s;
}

int randomSource = RandomPerCall;
// Zero until the first RandomKept draw acquires it; later draws reuse it.
static HCRYPTPROV keptProvider;
typedef BOOLEAN(WINAPI* RtlGenRandomFunction)(PVOID, ULONG);

static int DrawNonce(unsigned char* nonce) {
    if (randomSource == RandomPreferred) {
        // Returns an NTSTATUS, where 0 means success, unlike the BOOL results of the other
        // generators.
        return BCryptGenRandom(NULL, nonce, NonceSize, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0;
    }
    if (randomSource == RandomRtl) {
        // SystemFunction036 is the name under which advapi32 exports RtlGenRandom. The static is
        // resolved once, so only the first draw pays for the lookup.
        static RtlGenRandomFunction rtlGenRandom =
            (RtlGenRandomFunction)(void*)GetProcAddress(LoadLibraryW(L"advapi32.dll"), "SystemFunction036");
        return rtlGenRandom && rtlGenRandom(nonce, NonceSize);
    }
    if (randomSource == RandomKept) {
        if (!keptProvider && !CryptAcquireContextW(&keptProvider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT))
            return 0;
        return CryptGenRandom(keptProvider, NonceSize, nonce) != 0;
    }
    HCRYPTPROV provider = 0;
    if (!CryptAcquireContextW(&provider, nullptr, nullptr, PROV_RSA_FULL, CRYPT_VERIFYCONTEXT)) return 0;
    BOOL drawn = CryptGenRandom(provider, NonceSize, nonce);
    CryptReleaseContext(provider, 0);
    return drawn != 0;
}

SOCKET OpenSession(const char* address, const char* code) {
    double mark = NowSeconds();
    SOCKET s = ConnectTo(address, PhonePort);
    if (s == INVALID_SOCKET) return s;
    phases.connect = NowSeconds() - mark;
    // Set after the connect, so they bound the later sends and receives but not the connect
    // itself. An expired timeout makes RecvExact or SendExact fail, which ends the handshake.
    DWORD timeout = SocketTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeout, sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char*)&timeout, sizeof timeout);
    // Turns off Nagle's algorithm, so small messages such as the proof or a request go out without
    // waiting for earlier data to be acknowledged.
    int one = 1;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&one, sizeof one);
    unsigned char greeting[4 + NonceSize + 2];
    unsigned char name[65536];
    if (!RecvExact(s, greeting, sizeof greeting) || memcmp(greeting, GreetingMagic, 4) != 0) goto fail;
    {
        // The name length follows the 4-byte magic and the 16-byte nonce, at offsets 20 and 21.
        // The name itself is not used but must be read, or its bytes would be taken for the
        // verdict. The block keeps these variables out of the scope that goto fail jumps across.
        int nameLength = (greeting[20] << 8) | greeting[21];
        if (nameLength > 0 && !RecvExact(s, name, nameLength)) goto fail;
        double greeted = NowSeconds();
        // mark was taken before the connect, so that share is subtracted: greeted after 5 ms with
        // a 2 ms connect leaves 3 ms.
        phases.greeting = greeted - mark - phases.connect;
        unsigned char clientNonce[NonceSize];
        if (!DrawNonce(clientNonce)) goto fail;
        double drawn = NowSeconds();
        phases.random = drawn - greeted;
        unsigned char message[ProofMessageSize];
        unsigned char answer[NonceSize + ProofSize];
        // The client proves it knows the code with an HMAC over its label, the phone's nonce and
        // its own nonce; the answer carries its nonce in front, since the phone needs it for the
        // same sum.
        message[0] = ClientLabel;
        memcpy(message + 1, greeting + 4, NonceSize);
        memcpy(message + 1 + NonceSize, clientNonce, NonceSize);
        memcpy(answer, clientNonce, NonceSize);
        HmacSha256((const uint8_t*)code, strlen(code), message, answer + NonceSize);
        if (!SendExact(s, answer, sizeof answer)) goto fail;
        unsigned char reply[1 + ProofSize];
        // The verdict is read alone, so a refusal ends here without waiting for a proof.
        if (!RecvExact(s, reply, 1) || reply[0] != 0 || !RecvExact(s, reply + 1, ProofSize)) goto fail;
        unsigned char expected[ProofSize];
        // The phone's proof uses its own label and the nonces in swapped order, so it differs from
        // the client's under the same code, and sending the client's proof back would not match.
        message[0] = PhoneLabel;
        memcpy(message + 1, clientNonce, NonceSize);
        memcpy(message + 1 + NonceSize, greeting + 4, NonceSize);
        HmacSha256((const uint8_t*)code, strlen(code), message, expected);
        if (memcmp(expected, reply + 1, ProofSize) != 0) goto fail;
        phases.proofs = NowSeconds() - drawn;
    }
    return s;
fail:
    closesocket(s);
    return INVALID_SOCKET;
}
