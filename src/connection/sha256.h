// SHA-256 and HMAC-SHA256 for the pairing proofs. No allocation.
#pragma once

#include <stdint.h>
#include <stddef.h>

struct Sha256Context {
    uint32_t hash[8];
    uint64_t byteCount;
    uint8_t block[64];
};

void Sha256Init(Sha256Context* context);
void Sha256Update(Sha256Context* context, const void* bytes, size_t length);
void Sha256Block(Sha256Context* context);
void Sha256Final(Sha256Context* context, uint8_t digest[32]);

// key: 0 to 64 bytes; message: exactly 33 bytes; mac: 32 bytes.
void HmacSha256(const uint8_t* key, size_t keyLength, const uint8_t message[33], uint8_t mac[32]);
