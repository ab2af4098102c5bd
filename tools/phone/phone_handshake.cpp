/*
 * Lets phone and client prove to each other that they hold the same pairing code, without the code
 * crossing the socket. RunHandshake sends a fresh nonce, reads the client's nonce and proof, and
 * answers with its own proof only once the client's has been accepted. The key must already have
 * gone through NormalisePairingCode, because it is used here byte for byte.
 */
#include "phone_handshake.h"

#include "phone_crypto.h"
#include "phone_faults.h"
#include "phone_wire.h"

#include <cerrno>
#include <cstring>
#include <sys/random.h>
#include <vector>

size_t NormalisePairingCode(const char* typed, char key[64]) {
    size_t len = 0;
    size_t units = 0;
    for (const unsigned char* p = (const unsigned char*)typed; *p && units < 63; p++) {
        unsigned char c = *p;
        if ((c & 0xC0) == 0x80) continue;  // continuation byte of a character already counted
        units += c >= 0xF0 ? 2 : 1;
        // With 62 units counted, a four-byte character makes 64 and ends the loop. A stored
        // character costs one unit, so len stays at 63 or less and the terminator fits in key.
        if (units > 63) break;
        if (c >= 'a' && c <= 'z') {
            key[len++] = (char)(c - 'a' + 'A');
        } else if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) {
            key[len++] = (char)c;
        }
    }
    key[len] = 0;
    return len;
}

static int FillRandom(unsigned char* out, size_t len) {
    while (len > 0) {
        // getrandom may return fewer bytes than asked for, hence the loop. Zero counts as failure,
        // or the loop would spin.
        ssize_t n = getrandom(out, len, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        out += n;
        len -= (size_t)n;
    }
    return 1;
}

// The caller sets the nonce order: phone nonce first for the client's proof, client nonce first
// for the phone's. Together with the label this keeps one side's proof from serving as the
// other's.
static void Proof(const char* key, size_t keyLen, unsigned char label, const unsigned char* first,
                  const unsigned char* second, unsigned char proof[PhoneProofSize]) {
    unsigned char message[1 + 2 * PhoneNonceSize];
    message[0] = label;
    memcpy(message + 1, first, PhoneNonceSize);
    memcpy(message + 1 + PhoneNonceSize, second, PhoneNonceSize);
    HmacSha256(key, keyLen, message, sizeof message, proof);
}

int RunHandshake(int sock, const char* key, size_t keyLen, const char* name, const char** why) {
    unsigned char phoneNonce[PhoneNonceSize];
    if (!FillRandom(phoneNonce, sizeof phoneNonce)) {
        *why = "no random numbers";
        return HandshakeLost;
    }
    if (phoneFault == FaultSameNonce) memset(phoneNonce, 0x5A, sizeof phoneNonce);
    size_t nameLen = strlen(name);
    std::vector<unsigned char> greeting(sizeof GreetingMagic + PhoneNonceSize + 2 + nameLen);
    unsigned char* at = greeting.data();
    memcpy(at, GreetingMagic, sizeof GreetingMagic);
    if (phoneFault == FaultBadMagic) at[3] = '2';
    at += sizeof GreetingMagic;
    memcpy(at, phoneNonce, PhoneNonceSize);
    at += PhoneNonceSize;
    *at++ = (unsigned char)(nameLen >> 8);
    *at++ = (unsigned char)nameLen;
    memcpy(at, name, nameLen);
    if (!SendAll(sock, greeting.data(), greeting.size())) {
        *why = "connection lost during the greeting";
        return HandshakeLost;
    }

    unsigned char answer[PhoneNonceSize + PhoneProofSize];
    if (!RecvAll(sock, answer, sizeof answer)) {
        *why = "no proof (connection closed or timed out)";
        return HandshakeLost;
    }
    const unsigned char* clientNonce = answer;
    unsigned char expected[PhoneProofSize];
    Proof(key, keyLen, PhoneLabelClient, phoneNonce, clientNonce, expected);
    int right = EqualConstantTime(expected, answer + PhoneNonceSize, PhoneProofSize);
    if (!right && phoneFault != FaultAcceptWrongProof) {
        unsigned char verdict = VerdictRefused;
        // The result is not looked at: a client that hangs up here still yields
        // HandshakeWrongProof, which ServeConnection counts towards the slow-down.
        SendAll(sock, &verdict, 1);
        *why = "wrong pairing code";
        return HandshakeWrongProof;
    }

    unsigned char reply[1 + PhoneProofSize];
    reply[0] = VerdictAccepted;
    Proof(key, keyLen, PhoneLabelPhone, clientNonce, phoneNonce, reply + 1);
    if (phoneFault == FaultBadPhoneProof) reply[PhoneProofSize] ^= 1;
    if (!SendAll(sock, reply, sizeof reply)) {
        *why = "connection lost after the verdict";
        return HandshakeLost;
    }
    *why = "paired";
    return HandshakePaired;
}
