// Known answers for the simulator's SHA-256 and HMAC-SHA256, read from the
// vector file given as the only argument (name|key_hex|data_hex|expected_hex).
#include "phone_crypto.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

int passed = 0;
int failed = 0;

int HexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Turns pairs of digits into bytes, so "0a" gives 10. Empty text succeeds with no bytes, which
// lets a row leave its key or data empty; an odd length or a bad digit returns 0.
int ParseHex(const std::string& text, std::vector<unsigned char>* out) {
    out->clear();
    if (text.size() % 2 != 0) return 0;
    for (size_t i = 0; i < text.size(); i += 2) {
        int hi = HexValue(text[i]), lo = HexValue(text[i + 1]);
        if (hi < 0 || lo < 0) return 0;
        out->push_back((unsigned char)(hi * 16 + lo));
    }
    return 1;
}

// Counts the outcome and carries on, so one run reports every failing check it reaches.
void Check(int ok, const char* name, const char* what) {
    if (ok) {
        passed++;
    } else {
        failed++;
        printf("FAIL %s: %s\n", name, what);
    }
}

void Digest(const std::vector<unsigned char>& key, const std::vector<unsigned char>& data, int hmac,
            unsigned char out[32]) {
    if (hmac) {
        HmacSha256(key.data(), key.size(), data.data(), data.size(), out);
    } else {
        Sha256Context ctx;
        Sha256Init(&ctx);
        Sha256Update(&ctx, data.data(), data.size());
        Sha256Final(&ctx, out);
    }
}

// The same data fed in uneven pieces must give the one-shot digest: pieces
// that end on and across block boundaries exercise the block buffering.
int SameWhenSplit(const std::vector<unsigned char>& data, const unsigned char expected[32]) {
    // The sizes sit around the 64-byte block and the 55 bytes beyond which the padding needs
    // another block.
    static const size_t steps[] = {1, 3, 55, 63, 64, 65, 127};
    for (size_t step : steps) {
        // Long data skips steps 1 and 3, which would take a great many tiny updates.
        if (data.size() > 4096 && step < 55) continue;
        Sha256Context ctx;
        Sha256Init(&ctx);
        for (size_t at = 0; at < data.size(); at += step) {
            // The last piece may be shorter: 10 bytes in steps of 3 are fed as 3, 3, 3 and 1.
            size_t n = data.size() - at < step ? data.size() - at : step;
            Sha256Update(&ctx, data.data() + at, n);
        }
        unsigned char out[32];
        Sha256Final(&ctx, out);
        if (memcmp(out, expected, 32) != 0) return 0;
    }
    return 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        fprintf(stderr, "usage: %s VECTOR-FILE\n", argv[0]);
        return 2;
    }
    FILE* f = fopen(argv[1], "r");
    if (!f) {
        fprintf(stderr, "cannot open %s\n", argv[1]);
        return 2;
    }
    char line[8192];
    int rows = 0;
    while (fgets(line, sizeof line, f)) {
        std::string text(line);
        while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
        if (text.empty() || text[0] == '#') continue;
        std::vector<std::string> fields;
        size_t start = 0;
        // Splitting keeps empty fields, so "x||6162|00" yields four fields with an empty second
        // one.
        for (;;) {
            size_t bar = text.find('|', start);
            fields.push_back(text.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
            if (bar == std::string::npos) break;
            start = bar + 1;
        }
        const char* name = fields[0].c_str();
        if (fields.size() != 4) {
            Check(0, name, "malformed row");
            continue;
        }
        // Only rows with four fields count, so a file of nothing but comments or malformed rows
        // also fails the check after the loop.
        rows++;
        std::vector<unsigned char> key, data, expected;
        // The expected value must have 1 to 32 bytes: an empty one would match anything, and a
        // longer one would make memcmp read past out.
        int ok = ParseHex(fields[1], &key) && ParseHex(fields[3], &expected) && !expected.empty() &&
                 expected.size() <= 32;
        // Shorthand for a million letters, whose two million hex digits would not fit in the line
        // buffer.
        if (fields[2] == "a*1000000") {
            data.assign(1000000, 'a');
        } else {
            ok = ok && ParseHex(fields[2], &data);
        }
        if (!ok) {
            Check(0, name, "unreadable hex");
            continue;
        }
        // An empty key field selects plain SHA-256; any other key selects HMAC.
        int hmac = !fields[1].empty();
        unsigned char out[32];
        Digest(key, data, hmac, out);
        // Truncated published values are compared on their length.
        Check(memcmp(out, expected.data(), expected.size()) == 0, name, "digest differs from the known answer");
        // The split runs are compared with the full digest in out, because the expected value may
        // be truncated.
        if (!hmac) Check(SameWhenSplit(data, out), name, "digest depends on how the input is split");
    }
    fclose(f);
    Check(rows > 0, "vector file", "no vectors read");

    // The arrays differ only in their last byte, so a comparison that stops early would be
    // noticed; both argument orders are tried.
    const unsigned char a[4] = {1, 2, 3, 4}, b[4] = {1, 2, 3, 5};
    Check(EqualConstantTime(a, a, 4) && !EqualConstantTime(a, b, 4) && !EqualConstantTime(b, a, 4),
          "EqualConstantTime", "last-byte difference not seen");

    printf("%d passed, %d failed\n", passed, failed);
    // Exit code 1 means failed checks, while 2 above means that the vectors could not be opened or
    // the usage was wrong.
    return failed == 0 ? 0 : 1;
}
