// Connecting to a phone app: TCP connect with a bounded wait, the greeting,
// and the mutual HMAC proofs over fresh nonces. The code never crosses the
// network.
#include "connection/handshake.h"

#include <windows.h>
#include <bcrypt.h>
#include <string.h>

#include "connection/protocol.h"
#include "connection/sha256.h"
#include "connection/wire.h"
#include "connection/wire_reader.h"
#include "plugin/path_model.h"

// Magic, nonce, length and a name of the longest phone name in UTF-8 (63
// characters of up to 3 bytes): a usual greeting in one receive.
enum { GreetingBufferSize = 4 + NonceSize + 2 + 63 * 3 };

int EqualConstantTime(const unsigned char* a, const unsigned char* b, int length) {
    // Every byte is looked at, so the time taken does not tell how many
    // leading bytes of a forged proof were right.
    unsigned char difference = 0;
    for (int i = 0; i < length; i++) difference |= (unsigned char)(a[i] ^ b[i]);
    return difference == 0 ? 1 : 0;
}

static void ComputeProof(const char* pairingCode, unsigned char label, const unsigned char* firstNonce,
                         const unsigned char* secondNonce, unsigned char proof[ProofSize]) {
    unsigned char message[ProofMessageSize];
    message[0] = label;
    memcpy(message + 1, firstNonce, NonceSize);
    memcpy(message + 1 + NonceSize, secondNonce, NonceSize);
    HmacSha256((const uint8_t*)pairingCode, strlen(pairingCode), message, proof);
}

// The system's preferred generator needs no provider or algorithm handle,
// so a connection pays for the draw alone.
static int DrawNonce(unsigned char nonce[NonceSize]) {
    return BCryptGenRandom(NULL, nonce, NonceSize, BCRYPT_USE_SYSTEM_PREFERRED_RNG) == 0 ? 1 : 0;
}

// Connects with a wait of at most ConnectWaitSeconds, then leaves the socket
// blocking with the operation time-outs and Nagle off.
static int ConnectWithWait(SOCKET s, unsigned long address) {
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    sockaddr_in target;
    memset(&target, 0, sizeof target);
    target.sin_family = AF_INET;
    target.sin_port = htons(PhonePort);
    target.sin_addr.s_addr = address;
    // Only "would block" means the connect is under way; anything else (no
    // route, for one) has already failed and waiting would only cost time.
    if (connect(s, (sockaddr*)&target, sizeof target) != 0 && WSAGetLastError() != WSAEWOULDBLOCK) return 0;
    fd_set writable, failed;
    FD_ZERO(&writable);
    FD_ZERO(&failed);
    FD_SET(s, &writable);
    FD_SET(s, &failed);
    timeval wait = {ConnectWaitSeconds, 0};
    if (select(0, NULL, &writable, &failed, &wait) != 1 || !FD_ISSET(s, &writable)) return 0;
    u_long blocking = 0;
    ioctlsocket(s, FIONBIO, &blocking);
    DWORD timeout = SocketTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeout, sizeof timeout);
    setsockopt(s, SOL_SOCKET, SO_SNDTIMEO, (const char*)&timeout, sizeof timeout);
    BOOL noDelay = TRUE;
    setsockopt(s, IPPROTO_TCP, TCP_NODELAY, (const char*)&noDelay, sizeof noDelay);
    return 1;
}

// Reads magic, phone nonce and name; writes the name only once all arrived.
// The greeting comes through the reader's small buffer, so a greeting that
// arrived whole costs one receive. The phone sends nothing more before it
// has the plug-in's proof; anything a phone sent early stays in the buffer
// for the verdict, in the order it came, as exact reads would have taken it.
static int ReadGreeting(WireReader* reader, unsigned char phoneNonce[NonceSize], WCHAR* phoneName) {
    unsigned char head[sizeof GreetingMagic + NonceSize + 2];
    if (!ReadBytes(reader, head, sizeof head) || memcmp(head, GreetingMagic, sizeof GreetingMagic) != 0) return 0;
    memcpy(phoneNonce, head + sizeof GreetingMagic, NonceSize);
    int nameLength = (head[sizeof head - 2] << 8) | head[sizeof head - 1];
    char name[GreetingNameCapacity];
    int kept = 0;
    if (!ReadStringBody(reader, nameLength, name, GreetingNameCapacity, &kept)) return 0;
    // Decoded whole (never more characters than bytes) with its length
    // given, then measured: Wine swallows the terminator after a cut
    // multi-byte sequence when the length is -1, and cuts a surrogate pair at
    // the end of a buffer that is too short. A name longer than a phone name
    // may be counts as undecodable.
    WCHAR decoded[GreetingNameCapacity];
    int units = MultiByteToWideChar(CP_UTF8, 0, name, (int)strlen(name), decoded, GreetingNameCapacity - 1);
    if (units < 0 || units > PhoneNameSize - 1) units = 0;
    WCHAR converted[PhoneNameSize];
    memcpy(converted, decoded, (size_t)units * sizeof(WCHAR));
    converted[units] = 0;
    memcpy(phoneName, converted, sizeof converted);
    SanitizeName(phoneName);
    return 1;
}

static int RunProofs(WireReader* reader, const char* pairingCode, const unsigned char phoneNonce[NonceSize]) {
    SOCKET s = reader->socket;
    unsigned char clientNonce[NonceSize];
    if (!DrawNonce(clientNonce)) return 0;
    // Nonce and proof leave in one send.
    unsigned char answer[NonceSize + ProofSize];
    memcpy(answer, clientNonce, NonceSize);
    ComputeProof(pairingCode, ClientLabel, phoneNonce, clientNonce, answer + NonceSize);
    if (!SendAll(s, answer, sizeof answer)) return 0;
    // Verdict and phone proof: one receive asks for both and takes what has
    // arrived. After a refusal the phone sends nothing more, so the proof is
    // waited for only after a verdict of 0. Bytes a phone sent before it had
    // the proof come first (a proof among them cannot be right: it depends on
    // the nonce that the phone had not seen).
    unsigned char reply[1 + ProofSize];
    const unsigned char* early = NULL;
    int received = TakeBuffered(reader, (int)sizeof reply, &early);
    if (received > 0) {
        memcpy(reply, early, (size_t)received);
    } else {
        received = recv(s, (char*)reply, sizeof reply, 0);
    }
    if (received <= 0 || reply[0] != 0) return 0;
    if (!RecvAll(s, reply + received, (int)sizeof reply - received)) return 0;
    unsigned char expected[ProofSize];
    ComputeProof(pairingCode, PhoneLabel, clientNonce, phoneNonce, expected);
    return EqualConstantTime(reply + 1, expected, ProofSize);
}

SOCKET ConnectPhone(const char* address, const char* pairingCode, WCHAR* phoneName, int* outcome) {
    *outcome = ConnectUnreachable;
    // Also covers the empty text and 255.255.255.255, which parses to the
    // same value as INADDR_NONE.
    unsigned long parsed = inet_addr(address);
    if (parsed == INADDR_NONE) return INVALID_SOCKET;
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) return INVALID_SOCKET;
    unsigned char phoneNonce[NonceSize];
    unsigned char greetingBuffer[GreetingBufferSize];
    WireReader reader;
    StartReader(&reader, s, greetingBuffer, sizeof greetingBuffer);
    if (!ConnectWithWait(s, parsed) || !ReadGreeting(&reader, phoneNonce, phoneName)) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    *outcome = ConnectPairingFailed;
    // Without a code nothing is sent: the caller only wanted the name, or
    // will ask the user.
    if (pairingCode[0] == 0 || !RunProofs(&reader, pairingCode, phoneNonce)) {
        closesocket(s);
        return INVALID_SOCKET;
    }
    *outcome = ConnectOk;
    return s;
}
