// SHA-256 and HMAC-SHA256 for the phone simulator's side of the pairing
// handshake. Kept separate from the plug-in's own implementation so that the
// two sides check each other.
#pragma once
#include <cstddef>
#include <cstdint>

struct Sha256Context {
    uint32_t hash[8];
    uint64_t count;        // bytes fed so far
    unsigned char block[64];
};

void Sha256Init(Sha256Context* ctx);
void Sha256Update(Sha256Context* ctx, const void* data, size_t len);
void Sha256Final(Sha256Context* ctx, unsigned char digest[32]);

// HMAC-SHA256 with a key of any length (keys over 64 bytes are hashed first).
void HmacSha256(const void* key, size_t keyLen, const void* msg, size_t msgLen, unsigned char mac[32]);

// 1 when the two buffers are equal; the time taken does not depend on where
// they differ.
int EqualConstantTime(const unsigned char* a, const unsigned char* b, size_t len);
