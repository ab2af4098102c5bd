// The test phone's own framing, send cap and reference hashes.
#include <string.h>

#include "connection/protocol.h"
#include "test_phone_internal.h"

#include <bcrypt.h>

// ---- Reference hashes (BCrypt) ----

static int RunHash(const void* key, size_t keyLength, int keyed, const void* data, size_t length,
                   unsigned char digest[32]) {
    BCRYPT_ALG_HANDLE algorithm = NULL;
    // The flag has to be given when the provider is opened; only then does the secret passed to
    // BCryptCreateHash act as an HMAC key. Without it the same steps give plain SHA-256.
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
        // Empty data skips the hashing call, and finishing at once yields the hash of an empty
        // message.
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

// The message is 1 + 16 + 16 = 33 bytes. Label and nonce order differ between the two proofs, so
// neither side can pass by echoing the other's. The code's bytes are the key as they stand, so the
// caller must pass the normalised form.
static int ComputeProof(const std::string& code, unsigned char label, const unsigned char* first,
                        const unsigned char* second, unsigned char proof[32]) {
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

int TestPhonePhoneProof(const std::string& code, const unsigned char phoneNonce[16],
                        const unsigned char clientNonce[16], unsigned char proof[32]) {
    return ComputeProof(code, PhoneLabel, clientNonce, phoneNonce, proof);
}

// ---- Connections of every phone, by socket ----

static CRITICAL_SECTION connectionLock;
// A static constructor runs before main, so the lock is ready before a test can start a phone.
static struct ConnectionLockInit {
    ConnectionLockInit() { InitializeCriticalSection(&connectionLock); }
} connectionLockInit;
// Holds pointers without owning them: a connection must be removed before its structure goes away.
static std::vector<PhoneConnection*> connections;

// Until a connection is added, the helpers below still work on its socket but neither cap nor
// record.
void AddPhoneConnection(PhoneConnection* c) {
    EnterCriticalSection(&connectionLock);
    connections.push_back(c);
    LeaveCriticalSection(&connectionLock);
}

void RemovePhoneConnection(PhoneConnection* c) {
    EnterCriticalSection(&connectionLock);
    for (size_t i = 0; i < connections.size(); i++) {
        // Matches the pointer rather than the socket; a connection that is not in the list is
        // ignored.
        if (connections[i] == c) {
            connections.erase(connections.begin() + i);
            break;
        }
    }
    LeaveCriticalSection(&connectionLock);
}

// The lock covers the search only, so the caller must keep the connection alive while it uses the
// result.
PhoneConnection* FindPhoneConnection(SOCKET s) {
    PhoneConnection* found = NULL;
    EnterCriticalSection(&connectionLock);
    for (PhoneConnection* c : connections) {
        if (c->s == s) found = c;
    }
    LeaveCriticalSection(&connectionLock);
    return found;
}

// ---- Framing ----

int TestPhoneRecvAll(SOCKET s, void* buffer, int count) {
    PhoneConnection* c = FindPhoneConnection(s);
    char* next = (char*)buffer;
    int left = count;
    while (left > 0) {
        int n = recv(s, next, left, 0);
        // An orderly close, an error and the receive time-out all end here. Bytes that arrived
        // before it are already in the buffer and, when recording, in the record.
        if (n <= 0) return 0;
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
    // High byte first: a final pair 01 00 after six zero bytes gives 256.
    for (int i = 0; i < 8; i++) v = (v << 8) | b[i];
    *value = v;
    return 1;
}

int TestPhoneRecvString(SOCKET s, std::string* text) {
    unsigned char header[2];
    if (!TestPhoneRecvAll(s, header, 2)) return 0;
    // Header bytes 01 02 give 258; the most two bytes can announce is 65535.
    size_t length = ((size_t)header[0] << 8) | header[1];
    std::string result(length, '\0');
    if (length > 0 && !TestPhoneRecvAll(s, &result[0], (int)length)) return 0;
    *text = result;
    return 1;
}

int TestPhoneRecvRequest(SOCKET s, unsigned char* code, std::string* path) {
    return TestPhoneRecvByte(s, code) && TestPhoneRecvString(s, path);
}

int TestPhoneSendAll(SOCKET s, const void* bytes, int count) {
    PhoneConnection* c = FindPhoneConnection(s);
    const char* next = (const char*)bytes;
    int left = count;
    int capped = 0;
    if (c != NULL) {
        if (c->closed) return 0;
        // With a limit of 100 and 90 bytes already sent, a send of 20 is cut to 10. A send of
        // exactly 10 counts as capped too, so the stream ends at the limit without waiting for
        // another send.
        if (c->sendLimit >= 0 && c->record->bytesSent + left >= c->sendLimit) {
            left = (int)(c->sendLimit - c->record->bytesSent);
            capped = 1;
        }
    }
    while (left > 0) {
        int n = send(s, next, left, 0);
        if (n <= 0) return 0;
        // Adds what send really took, so the cap stays exact when a send is only partly accepted.
        if (c != NULL) c->record->bytesSent += n;
        next += n;
        left -= n;
    }
    if (capped) {
        // Everything before the cap is out; the client sees the end of the
        // stream right there.
        c->closed = 1;
        c->record->capReached = 1;
        // Only sending ends; the socket can still be read until the client closes.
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

// The length has two bytes, so text may hold at most 65535. Empty text sends the header alone.
int TestPhoneSendString(SOCKET s, const std::string& text) {
    unsigned char header[2] = {(unsigned char)(text.size() >> 8), (unsigned char)(text.size() & 0xFF)};
    if (!TestPhoneSendAll(s, header, 2)) return 0;
    return text.empty() ? 1 : TestPhoneSendAll(s, text.data(), (int)text.size());
}

int TestPhoneSendStatus(SOCKET s, int status, const std::string& message) {
    if (!TestPhoneSendByte(s, (unsigned char)status)) return 0;
    // Status 0 is a single byte on the wire, and message is then ignored.
    return status == 0 ? 1 : TestPhoneSendString(s, message);
}
