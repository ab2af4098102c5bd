// SHA-256 and HMAC-SHA256 against the platform's BCrypt and published answers.
#include <string.h>
#include <string>
#include <vector>

#include "connection/sha256.h"
#include "test_helpers.h"
#include "test_phone.h"
#include "vtest.h"

// Takes two hex digits per byte, so "616263" gives 0x61, 0x62, 0x63. An empty string gives an
// empty vector and an odd last digit is dropped. The loop tests hex[i] before hex[i + 1], so it
// does not read past the terminator.
static std::vector<unsigned char> FromHex(const char* hex) {
    std::vector<unsigned char> bytes;
    for (size_t i = 0; hex[i] && hex[i + 1]; i += 2) {
        // The third character ends the string for strtoul, which would otherwise read on beyond
        // the pair.
        char pair[3] = {hex[i], hex[i + 1], 0};
        bytes.push_back((unsigned char)strtoul(pair, NULL, 16));
    }
    return bytes;
}

// Writes the high four bits first and in lower case, so 0xE3 becomes "e3". The expected digests
// are compared as text, so they must be written in the same form.
static std::string ToHex(const unsigned char* bytes, size_t length) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    for (size_t i = 0; i < length; i++) {
        text += digits[bytes[i] >> 4];
        text += digits[bytes[i] & 15];
    }
    return text;
}

// The plug-in's own SHA-256, in hex.
static std::string PluginSha256Hex(const void* data, size_t length) {
    Sha256Context context;
    uint8_t digest[32];
    Sha256Init(&context);
    Sha256Update(&context, data, length);
    Sha256Final(&context, digest);
    return ToHex(digest, 32);
}

TEST(sha256_every_length_to_130_matches_bcrypt) {
    // Covers the lengths whose last byte sits at block positions 54 to 63,
    // where the padding either fits or spills into another block.
    unsigned char data[130];
    // The factor 37 is odd, so the 130 bytes all differ modulo 256, and a byte taken from the
    // wrong position changes the digest.
    for (int i = 0; i < 130; i++) data[i] = (unsigned char)(i * 37 + 11);
    // The last length uses the whole array, so the bound and the array size must change together.
    // The range passes two full 64-byte blocks and both lengths, 56 and 120, where the padding
    // first needs another block.
    for (size_t length = 0; length <= 130; length++) {
        std::string reference = Sha256Hex(std::string((const char*)data, length));
        // Sets a reference hash that could not be computed apart from a real digest mismatch
        // below.
        REQUIRE(reference != "(no hash)");
        std::string ours = PluginSha256Hex(data, length);
        if (ours != reference) {
            printf("  length %u: %s != %s\n", (unsigned)length, ours.c_str(), reference.c_str());
            CHECK(false);
        }
    }
}

TEST(sha256_published_and_derived_answers) {
    struct Row {
        const char* name;
        const char* dataHex;
        const char* expected;
    };
    // "448bit" is 56 bytes: with the 0x80 byte and the 8-byte length it needs 65, one more than a
    // block holds. "896bit" is 112 bytes, whose last 48 still leave room for the padding in the
    // second block.
    static const Row rows[] = {
        {"empty", "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "616263", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"448bit",
         "6162636462636465636465666465666765666768666768696768696a68696a6b696a6b6c6a6b6c6d6b6c6d6e6c6d6e6f6d6e6f706e6f"
         "7071",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {"896bit",
         "61626364656667686263646566676869636465666768696a6465666768696a6b65666768696a6b6c666768696a6b6c6d6768696a6b6c"
         "6d6e68696a6b6c6d6e6f696a6b6c6d6e6f706a6b6c6d6e6f70716b6c6d6e6f7071726c6d6e6f707172736d6e6f70717273746e6f7071"
         "72737475",
         "cf5b16a778af8380036ce59e7b0492370b249b11e8f07a51afac45037afee9d1"},
    };
    for (const Row& row : rows) {
        std::vector<unsigned char> data = FromHex(row.dataHex);
        // For the empty row data() may be a null pointer, so Sha256Update has to accept null with
        // length 0.
        std::string ours = PluginSha256Hex(data.data(), data.size());
        if (ours != row.expected) printf("  %s: %s\n", row.name, ours.c_str());
        CHECK(ours == row.expected);
    }
    // Runs of 'a' whose lengths sit around the block edges.
    struct Run {
        size_t count;
        const char* expected;
    };
    // 55 + 1 + 8 is exactly 64, so 55 is the longest run padded within one block and 56 spills
    // over. 119 and 120 repeat that edge after one full block; 63, 64 and 65 surround the block
    // size itself.
    static const Run runs[] = {
        {55, "9f4390f8d30c2dd92ec9f095b65e2b9ae9b0a925a5258e241c9f1e910f734318"},
        {56, "b35439a4ac6f0948b6d6f9e3c6af0f5f590ce20f1bde7090ef7970686ec6738a"},
        {63, "7d3e74a05d7db15bce4ad9ec0658ea98e3f06eeecf16b4c6fff2da457ddc2f34"},
        {64, "ffe054fe7ae0cb6dc65c3af9b61d5209f439851db43d0ba5997337df154668eb"},
        {65, "635361c48bb9eab14198e76ea8ab7f1a41685d6ad62aa9146d301d4f17eb0ae0"},
        {119, "31eba51c313a5c08226adf18d4a359cfdfd8d2e816b13f4af952f7ea6584dcfb"},
        {120, "2f3d335432c70b580af0e8e1b3674a7c020d683aa5f73aaaedfdc55af904c21c"},
    };
    for (const Run& run : runs) {
        std::string data(run.count, 'a');
        std::string ours = PluginSha256Hex(data.data(), data.size());
        if (ours != run.expected) printf("  a x %u: %s\n", (unsigned)run.count, ours.c_str());
        CHECK(ours == run.expected);
    }
}

TEST(sha256_million_a_fed_in_uneven_pieces) {
    // 997 leaves 37 when divided by 64, so successive pieces start at shifting positions in the
    // block and most calls both complete a buffered block and leave a new remainder.
    std::vector<unsigned char> piece(997, 'a');
    Sha256Context context;
    Sha256Init(&context);
    size_t left = 1000000;
    while (left > 0) {
        // 1003 full pieces make 999991 bytes, so the last call passes only 9.
        size_t n = left < piece.size() ? left : piece.size();
        Sha256Update(&context, piece.data(), n);
        left -= n;
    }
    uint8_t digest[32];
    Sha256Final(&context, digest);
    CHECK(ToHex(digest, 32) == "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Pins down when the work happens: the update that supplies the 64th byte must compress the block
// itself, not leave it to a later update or to Sha256Final. The test reads the context's hash and
// byteCount directly, so it depends on that layout.
TEST(sha256_compresses_as_soon_as_a_block_is_full) {
    Sha256Context context;
    Sha256Init(&context);
    uint32_t initial[8];
    memcpy(initial, context.hash, sizeof initial);
    unsigned char data[64];
    memset(data, 'x', sizeof data);
    Sha256Update(&context, data, 63);
    CHECK(memcmp(initial, context.hash, sizeof initial) == 0);
    Sha256Update(&context, data, 1);
    // The counter is in bytes, not bits, and still includes the block that was just compressed.
    CHECK_EQ(context.byteCount, 64);
    CHECK(memcmp(initial, context.hash, sizeof initial) != 0);
}

// HmacSha256 takes no message length; its message is always 33 bytes, so the reference call has to
// name 33 explicitly. The longest key, 64 bytes, is one SHA-256 block, so no key here reaches the
// HMAC rule that hashes longer keys first.
TEST(hmac_keys_of_0_to_64_bytes_match_bcrypt) {
    unsigned char message[33];
    for (int i = 0; i < 33; i++) message[i] = (unsigned char)(0xC3 ^ (i * 13));
    unsigned char key[64];
    for (int i = 0; i < 64; i++) key[i] = (unsigned char)(i * 91 + 5);
    for (size_t keyLength = 0; keyLength <= 64; keyLength++) {
        uint8_t ours[32];
        unsigned char reference[32];
        HmacSha256(key, keyLength, message, ours);
        REQUIRE(TestPhoneHmacSha256(key, keyLength, message, 33, reference));
        if (memcmp(ours, reference, 32) != 0) {
            printf("  key length %u differs\n", (unsigned)keyLength);
            CHECK(false);
        }
    }
}

TEST(hmac_reference_agrees_with_published_answers) {
    // The comparison above is only as good as its reference; check it first
    // against RFC 4231 and NIST rows (their messages are not 33 bytes, so the
    // plug-in's routine cannot take them directly).
    struct Row {
        const char* keyHex;
        const char* dataHex;
        const char* expected;
    };
    // The keys are 20, 4, 64 and 32 bytes long, so both keys that HMAC pads with zeros and one
    // that fills the block exactly are covered.
    static const Row rows[] = {
        {"0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b", "4869205468657265",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"4a656665", "7768617420646f2079612077616e7420666f72206e6f7468696e673f",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f202122232425262728292a2b2c2d2e2f3031323334"
         "35363738393a3b3c3d3e3f",
         "53616d706c65206d65737361676520666f72206b65796c656e3d626c6f636b6c656e",
         "8bb9a1db9806f20df7f77b82138c7914d174d59e13dc4d0169c9057b133e1d62"},
        {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f",
         "53616d706c65206d65737361676520666f72206b65796c656e3c626c6f636b6c656e",
         "a28cf43130ee696a98f14a37678b56bcfcbdd9e5cf69717fecf5480f0ebdf790"},
    };
    for (const Row& row : rows) {
        std::vector<unsigned char> key = FromHex(row.keyHex), data = FromHex(row.dataHex);
        unsigned char mac[32];
        REQUIRE(TestPhoneHmacSha256(key.data(), key.size(), data.data(), data.size(), mac));
        CHECK(ToHex(mac, 32) == row.expected);
    }
}
