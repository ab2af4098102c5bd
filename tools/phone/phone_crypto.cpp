/*
 * Computes SHA-256 digests and HMAC-SHA256 codes, and compares buffers without stopping at the
 * first difference. A digest needs one init, any number of updates and one final call, with all
 * state held in the caller's context. Updates collect bytes into 64-byte blocks and mix each full
 * block into the running hash; the final call sends its padding through the same path. The HMAC is
 * two such runs, the second over the result of the first. After the final call a context must be
 * initialised again before it can serve another message.
 */
#include "phone_crypto.h"

#include <cstring>

namespace {

const uint32_t RoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

// n must lie between 1 and 31, as a shift by 32 is undefined; the calls here use 2 to 25.
uint32_t RotateRight(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

void CompressBlock(Sha256Context* ctx) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) {
        const unsigned char* p = ctx->block + 4 * i;
        // Bytes are read with the highest first, so 0, 0, 1, 2 give 258. The casts come before the
        // shifts because a byte of 0x80 or more would overflow a signed int at 24.
        w[i] = (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | (uint32_t)p[3];
    }
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = RotateRight(w[i - 15], 7) ^ RotateRight(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = RotateRight(w[i - 2], 17) ^ RotateRight(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = ctx->hash[0], b = ctx->hash[1], c = ctx->hash[2], d = ctx->hash[3];
    uint32_t e = ctx->hash[4], f = ctx->hash[5], g = ctx->hash[6], h = ctx->hash[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (RotateRight(e, 6) ^ RotateRight(e, 11) ^ RotateRight(e, 25)) + ((e & f) ^ (~e & g)) +
                      RoundConstants[i] + w[i];
        uint32_t t2 = (RotateRight(a, 2) ^ RotateRight(a, 13) ^ RotateRight(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        // The variables move down from h to a so that each old value is copied before it is
        // replaced; t1 and t2 were taken from the old values above.
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    // Adding to the previous hash, rather than replacing it, chains this block to all earlier
    // ones.
    ctx->hash[0] += a;
    ctx->hash[1] += b;
    ctx->hash[2] += c;
    ctx->hash[3] += d;
    ctx->hash[4] += e;
    ctx->hash[5] += f;
    ctx->hash[6] += g;
    ctx->hash[7] += h;
}

}  // namespace

void Sha256Init(Sha256Context* ctx) {
    static const uint32_t initial[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                        0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
    memcpy(ctx->hash, initial, sizeof initial);
    // The block needs no clearing, since its bytes are overwritten before it is compressed.
    ctx->count = 0;
}

void Sha256Update(Sha256Context* ctx, const void* data, size_t len) {
    const unsigned char* p = (const unsigned char*)data;
    while (len > 0) {
        size_t pos = (size_t)(ctx->count % 64);
        // With 60 bytes counted and 10 new ones, the first round takes 4 and compresses, and the
        // second stores 6 at the start of the block.
        size_t take = 64 - pos;
        if (take > len) take = len;
        memcpy(ctx->block + pos, p, take);
        ctx->count += take;
        p += take;
        len -= take;
        if (ctx->count % 64 == 0) CompressBlock(ctx);
    }
}

void Sha256Final(Sha256Context* ctx, unsigned char digest[32]) {
    // The message length must be taken now, because the padding updates below raise count too.
    uint64_t bits = ctx->count * 8;
    static const unsigned char zeros[64] = {0};
    unsigned char one = 0x80;
    Sha256Update(ctx, &one, 1);
    size_t pos = (size_t)(ctx->count % 64);
    // Zeros leave exactly 8 bytes of a block for the length. A 3-byte message has pos 4 and gets
    // 52 zeros; a 60-byte one has pos 61, no room left, and gets 59 that run into a further block.
    Sha256Update(ctx, zeros, pos <= 56 ? 56 - pos : 120 - pos);
    unsigned char length[8];
    for (int i = 0; i < 8; i++) length[i] = (unsigned char)(bits >> (56 - 8 * i));
    Sha256Update(ctx, length, 8);
    for (int i = 0; i < 8; i++) {
        digest[4 * i] = (unsigned char)(ctx->hash[i] >> 24);
        digest[4 * i + 1] = (unsigned char)(ctx->hash[i] >> 16);
        digest[4 * i + 2] = (unsigned char)(ctx->hash[i] >> 8);
        digest[4 * i + 3] = (unsigned char)ctx->hash[i];
    }
}

void HmacSha256(const void* key, size_t keyLen, const void* msg, size_t msgLen, unsigned char mac[32]) {
    unsigned char keyBlock[64] = {0};
    Sha256Context ctx;
    if (keyLen > 64) {
        Sha256Init(&ctx);
        Sha256Update(&ctx, key, keyLen);
        Sha256Final(&ctx, keyBlock);
    } else if (keyLen > 0) {
        memcpy(keyBlock, key, keyLen);
    }
    for (int i = 0; i < 64; i++) keyBlock[i] ^= 0x36;
    unsigned char inner[32];
    Sha256Init(&ctx);
    Sha256Update(&ctx, keyBlock, 64);
    Sha256Update(&ctx, msg, msgLen);
    Sha256Final(&ctx, inner);
    // XOR with both constants cancels the earlier 0x36 and leaves the key combined with 0x5c, so
    // no second copy of the key is needed.
    for (int i = 0; i < 64; i++) keyBlock[i] ^= 0x36 ^ 0x5c;
    Sha256Init(&ctx);
    Sha256Update(&ctx, keyBlock, 64);
    Sha256Update(&ctx, inner, 32);
    Sha256Final(&ctx, mac);
}

int EqualConstantTime(const unsigned char* a, const unsigned char* b, size_t len) {
    unsigned char diff = 0;
    for (size_t i = 0; i < len; i++) diff |= (unsigned char)(a[i] ^ b[i]);
    return diff == 0;
}
