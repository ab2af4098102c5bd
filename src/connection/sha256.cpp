// SHA-256 (FIPS 180-4) and HMAC-SHA256 (RFC 2104) for the pairing proofs.
#include "connection/sha256.h"

#include <string.h>

// Bytes pass through Sha256Update into the context's 64-byte block, and each full block is folded
// into the eight hash words by Sha256Block. Sha256Final pads through the same path and writes the
// digest. A context must go through Sha256Init before its first update and again after
// Sha256Final. HmacSha256 runs this sequence twice on one context, hashing the inner digest in the
// second run.
static const uint32_t roundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

static const uint32_t initialHash[8] = {
    0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a, 0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19,
};

// n must stay within 1 to 31, since a shift by 32 is undefined; the rotations here run from 2 to
// 25.
static uint32_t RotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void Sha256Init(Sha256Context* context) {
    memcpy(context->hash, initialHash, sizeof initialHash);
    context->byteCount = 0;
    memset(context->block, 0, sizeof context->block);
}

void Sha256Block(Sha256Context* context) {
    uint32_t w[64];
    for (int t = 0; t < 16; t++) {
        const uint8_t* p = context->block + 4 * t;
        w[t] = ((uint32_t)p[0] << 24) | ((uint32_t)p[1] << 16) | ((uint32_t)p[2] << 8) | (uint32_t)p[3];
    }
    // Each further word depends on words 2, 7, 15 and 16 places back, so the order must ascend;
    // sums wrap modulo 2^32.
    for (int t = 16; t < 64; t++) {
        uint32_t s0 = RotateRight(w[t - 15], 7) ^ RotateRight(w[t - 15], 18) ^ (w[t - 15] >> 3);
        uint32_t s1 = RotateRight(w[t - 2], 17) ^ RotateRight(w[t - 2], 19) ^ (w[t - 2] >> 10);
        w[t] = w[t - 16] + s0 + w[t - 7] + s1;
    }
    uint32_t a = context->hash[0], b = context->hash[1], c = context->hash[2], d = context->hash[3];
    uint32_t e = context->hash[4], f = context->hash[5], g = context->hash[6], h = context->hash[7];
    for (int t = 0; t < 64; t++) {
        uint32_t sum1 = RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25);
        uint32_t choose = (e & f) ^ (~e & g);
        uint32_t t1 = h + sum1 + choose + roundConstants[t] + w[t];
        uint32_t sum0 = RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22);
        uint32_t majority = (a & b) ^ (a & c) ^ (b & c);
        uint32_t t2 = sum0 + majority;
        // The shift runs from h down to a so that each variable is read before it is overwritten;
        // e needs the old d.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the previous hash instead of replacing it chains this block to all earlier ones.
    context->hash[0] += a;
    context->hash[1] += b;
    context->hash[2] += c;
    context->hash[3] += d;
    context->hash[4] += e;
    context->hash[5] += f;
    context->hash[6] += g;
    context->hash[7] += h;
}

void Sha256Update(Sha256Context* context, const void* bytes, size_t length) {
    const uint8_t* next = (const uint8_t*)bytes;
    for (size_t i = 0; i < length; i++) {
        // The remainder is the write position: after 97 bytes the next one goes to index 33.
        context->block[context->byteCount % 64] = next[i];
        context->byteCount++;
        // Compress as soon as a block is full, so that a full buffer is never
        // left waiting.
        if (context->byteCount % 64 == 0) Sha256Block(context);
    }
}

void Sha256Final(Sha256Context* context, uint8_t digest[32]) {
    // Taken before padding, because the updates below also advance byteCount.
    uint64_t bitLength = context->byteCount * 8;
    static const uint8_t marker = 0x80;
    static const uint8_t zero = 0;
    // The marker and zeros stop 8 bytes short of a block end, so the length completes the last
    // block and triggers its compression. With 97 bytes: marker, 22 zeros and 8 length bytes make
    // 128. With 60 bytes the zeros run on into a second block.
    Sha256Update(context, &marker, 1);
    while (context->byteCount % 64 != 56) Sha256Update(context, &zero, 1);
    uint8_t lengthBytes[8];
    for (int i = 0; i < 8; i++) lengthBytes[i] = (uint8_t)(bitLength >> (56 - 8 * i));
    Sha256Update(context, lengthBytes, 8);
    for (int i = 0; i < 8; i++) {
        digest[4 * i] = (uint8_t)(context->hash[i] >> 24);
        digest[4 * i + 1] = (uint8_t)(context->hash[i] >> 16);
        digest[4 * i + 2] = (uint8_t)(context->hash[i] >> 8);
        digest[4 * i + 3] = (uint8_t)context->hash[i];
    }
}

void HmacSha256(const uint8_t* key, size_t keyLength, const uint8_t message[33], uint8_t mac[32]) {
    uint8_t keyBlock[64];
    uint8_t innerDigest[32];
    Sha256Context context;
    memset(keyBlock, 0, sizeof keyBlock);
    if (keyLength > sizeof keyBlock) keyLength = sizeof keyBlock;
    // An empty key leaves the block all zeros, and key is not read.
    if (keyLength > 0) memcpy(keyBlock, key, keyLength);
    for (int i = 0; i < 64; i++) keyBlock[i] ^= 0x36;
    Sha256Init(&context);
    Sha256Update(&context, keyBlock, 64);
    Sha256Update(&context, message, 33);
    Sha256Final(&context, innerDigest);
    // 0x36 ^ 0x6A = 0x5C: the inner pad becomes the outer pad in place.
    for (int i = 0; i < 64; i++) keyBlock[i] ^= 0x6A;
    // The inner digest is already copied out, so the context can start over.
    Sha256Init(&context);
    Sha256Update(&context, keyBlock, 64);
    Sha256Update(&context, innerDigest, 32);
    Sha256Final(&context, mac);
}
