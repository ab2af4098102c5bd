// Makes a hostile case from its seed. The order and number of random draws
// are fixed: the regression cases of hostile_tcp_test.cpp are case numbers in
// this stream, so a change here moves them (that program then says so).
#include "hostile_case.h"

#include <stdio.h>

#include "plugin/host_interface.h"
#include "test_helpers.h"

// ---- Random texts ----

// Characters of 1 to 4 UTF-8 bytes.
static void AppendUtf8Char(Rng* r, std::string* out) {
    static const char* samples[] = {"a", "Z", "7", " ", "-", "\xc3\xa9", "\xc3\x9c", "\xe2\x82\xac", "\xe2\x9c\x93",
                                    "\xe4\xb8\xad", "\xf0\x9f\x98\x80", "\xf0\x9f\x93\xb7", ".", "_"};
    out->append(samples[RngBelow(r, sizeof samples / sizeof samples[0])]);
}

// Bytes of one style, exactly length long: printable ASCII, random bytes,
// valid UTF-8 of mixed widths, or UTF-8 with stray bytes.
static std::string StyledBytes(Rng* r, size_t length) {
    // The style is drawn once per text, not per character. Style 3 is mostly valid characters with
    // a stray byte in about one of ten places.
    int style = (int)RngBelow(r, 4);
    std::string out;
    out.reserve(length + 4);
    while (out.size() < length) {
        if (style == 0) {
            AppendByte(&out, 32 + (int)RngBelow(r, 95));
        } else if (style == 1) {
            AppendByte(&out, (int)RngBelow(r, 256));
        } else if (style == 2 || !RngChance(r, 10)) {
            AppendUtf8Char(r, &out);
        } else {
            static const unsigned char stray[] = {0x80, 0xBF, 0xC0, 0xC1, 0xF5, 0xFF, 0xE2, 0xF0, 0x00};
            AppendByte(&out, stray[RngBelow(r, sizeof stray)]);
        }
    }
    // The last character may overshoot by up to 3 bytes and is cut here, so even the valid style
    // can end in the middle of a UTF-8 sequence. The 4 spare bytes reserved above cover the
    // overshoot.
    out.resize(length);
    return out;
}

static std::string MessageText(Rng* r) {
    uint32_t k = RngBelow(r, 100);
    size_t length;
    if (k < 50) {
        length = RngBelow(r, 40);
    } else if (k < 75) {
        length = RngBelow(r, 400);
    } else if (k < 88) {
        length = 395 + RngBelow(r, 10);  // around the 399 bytes that are kept
    } else if (k < 97) {
        length = 1000 + RngBelow(r, 3000);
    } else {
        // 65533 to 65535 bytes, up to the largest value a 16-bit length can hold.
        length = 65535 - RngBelow(r, 3);
    }
    return StyledBytes(r, length);
}

static int ErrorStatus(Rng* r) {
    // The doubled entries make 1 and 2 twice as likely as the others. 0 must stay out:
    // AppendStatus writes no message after it.
    static const int statuses[] = {1, 1, 2, 2, 3, 4, 5, 9, 200, 255};
    return statuses[RngBelow(r, sizeof statuses / sizeof statuses[0])];
}

// Appends either a lone 0 byte or an error status with its message, so out is never empty
// afterwards; the reply builders rely on that when they look at out[0].
static void AppendRandomStatus(Rng* r, std::string* out, int okPercent) {
    if (RngChance(r, okPercent)) {
        AppendByte(out, 0);
    } else {
        AppendStatus(out, ErrorStatus(r), MessageText(r));
    }
}

static std::string GreetingName(Rng* r) {
    uint32_t k = RngBelow(r, 100);
    if (k < 35) return StyledBytes(r, 1 + RngBelow(r, 20));
    if (k < 42) return std::string(63, (char)('a' + RngBelow(r, 26)));
    // 64 to 66 bytes, just past the 63 of the line before.
    if (k < 47) return std::string(64 + RngBelow(r, 3), 'n');
    if (k < 57) {
        std::string name = "Ph[one]: a=b/c\\d*e?\"f<g>h|i";
        // Starts at a random one of the first ten characters, so the punctuation also comes first
        // in some names.
        return name.substr(RngBelow(r, 10));
    }
    if (k < 67) {
        std::string name;
        size_t count = 1 + RngBelow(r, 70);
        for (size_t i = 0; i < count; i++) AppendUtf8Char(r, &name);
        return name;
    }
    if (k < 77) return RngBytes(r, RngBelow(r, 50));
    if (k < 82) return "";
    if (k < 89) return StyledBytes(r, 195 + RngBelow(r, 120));
    if (k < 92) return std::string(65535, 'x');
    // The explicit length keeps the zero byte and what follows it; without it the name would end
    // at "ab".
    if (k < 95) return std::string("ab\0cd", 5);
    // The same text as the path that GenerateHostileCase uses for adding a phone, so a phone can
    // carry the name of that entry.
    return "Add phone by address";
}

// The index goes into the plain names only, so those differ within a list while the special ones
// can repeat.
static std::string EntryName(Rng* r, int index) {
    uint32_t k = RngBelow(r, 100);
    char plain[64];
    snprintf(plain, sizeof plain, "file_%d.txt", index);
    if (k < 45) return plain;
    if (k < 55) {
        std::string name;
        size_t count = 1 + RngBelow(r, 30);
        for (size_t i = 0; i < count; i++) AppendUtf8Char(r, &name);
        return name;
    }
    if (k < 60) return RngBytes(r, 1 + RngBelow(r, 30));
    if (k < 70) {
        static const char* special[] = {".",   "..",      "a/b", "a\\b",  "",     "/",     "\\", "...",
                                        " ",   "x/",      "nul", "CON.txt", "a:b", "x.",   "why?", "com10",
                                        "nulx", "\xed\xa0\x80"};
        return special[RngBelow(r, sizeof special / sizeof special[0])];
    }
    if (k < 76) {
        // 259 UTF-16 units fit a find record; 260 do not.
        std::string name;
        // 258, 259 or 260 units, each a 2-byte character, so the limit is met in units while the
        // byte length is about double.
        int units = 258 + (int)RngBelow(r, 3);
        for (int i = 0; i < units; i++) name += "\xc3\xa9";
        return name;
    }
    if (k < 80) {
        std::string name;  // surrogate pairs: 2 units each
        // 128 to 130 pairs are 256, 258 or 260 units, and the optional "a" makes them 257, 259 or
        // 261. The limit of 259 can thus fall between the halves of a pair.
        int pairs = 128 + (int)RngBelow(r, 3);
        for (int i = 0; i < pairs; i++) name += "\xf0\x9f\x98\x80";
        if (RngChance(r, 50)) name += "a";
        return name;
    }
    if (k < 84) return std::string(1020 + RngBelow(r, 8), 'L');
    if (k < 87) return std::string(RngChance(r, 50) ? 259 : 260, 'w');
    if (k < 90) return StyledBytes(r, 2000 + RngBelow(r, 5000));
    if (k < 92) return std::string(65535, 'q');
    // Eight bytes with a zero after "nul": the length given here keeps the tail.
    if (k < 95) return std::string("nul\0tail", 8);
    return StyledBytes(r, RngBelow(r, 300));
}

// Half are ordinary numbers below a million, a quarter sit at the edges of 32-bit and signed or
// unsigned 64-bit values, and the rest are any 64 bits.
static uint64_t WireNumber(Rng* r) {
    static const uint64_t edges[] = {0, 1, 255, 4294967295ULL, 4294967296ULL, 0x7FFFFFFFFFFFFFFFULL,
                                     0x8000000000000000ULL, 0xFFFFFFFFFFFFFFFFULL, 0xFFFFFFFFFFFFFFFEULL};
    uint32_t k = RngBelow(r, 100);
    if (k < 50) return RngBelow(r, 1000000);
    if (k < 75) return edges[RngBelow(r, sizeof edges / sizeof edges[0])];
    return RngNext(r);
}

static uint64_t WireTime(Rng* r) {
    uint32_t k = RngBelow(r, 100);
    if (k < 30) return 0;
    if (k < 80) return 1500000000000ULL + RngNext(r) % 300000000000ULL;
    if (k < 85) return 1;
    return WireNumber(r);
}

// Four bands from 0 to 319999 bytes. Empty content is possible, and GetReply has to allow for it.
static size_t ContentLength(Rng* r) {
    uint32_t k = RngBelow(r, 100);
    if (k < 35) return RngBelow(r, 100);
    if (k < 65) return 100 + RngBelow(r, 5000);
    if (k < 90) return 5000 + RngBelow(r, 70000);
    return 200000 + RngBelow(r, 120000);
}

static std::string ListReply(Rng* r) {
    std::string out;
    AppendRandomStatus(r, &out, 85);
    // After an error status the phone has nothing more to say, so no entries are drawn.
    if ((unsigned char)out[0] != 0) return out;
    uint32_t k = RngBelow(r, 100);
    // Mostly 0 to 12 entries, then 13 to 82, 250 to 549, and in 2 of 100 cases 1000 to 2999.
    int count = k < 70 ? (int)RngBelow(r, 13) : k < 90 ? 13 + (int)RngBelow(r, 70) : k < 98 ? 250 + (int)RngBelow(r, 300)
                                                                                            : 1000 + (int)RngBelow(r, 2000);
    for (int i = 0; i < count; i++) {
        // Each entry has a 1 percent chance of being replaced by a marker from 2 to 255, neither
        // the 1 of an entry nor the 0 of the end. The list stops there, with a few random bytes
        // behind it.
        if (RngChance(r, 1)) {
            AppendByte(&out, 2 + (int)RngBelow(r, 254));
            out += RngBytes(r, RngBelow(r, 20));
            return out;
        }
        AppendByte(&out, 1);
        std::string name = EntryName(r, i);
        out += WireString(name);
        uint32_t kind = RngBelow(r, 10);
        AppendByte(&out, kind < 5 ? 0 : kind < 9 ? 1 : (int)RngBelow(r, 256));
        out += WireU64(WireNumber(r));
        out += WireU64(WireTime(r));
    }
    // Eight of 100 lists lack the end marker, so the stream stops where another marker is due.
    // Some complete lists carry extra bytes after the end instead.
    if (RngChance(r, 92)) {
        AppendByte(&out, 0);
        if (RngChance(r, 10)) out += RngBytes(r, 1 + RngBelow(r, 30));
    }
    return out;
}

static std::string GetReply(Rng* r) {
    std::string out;
    AppendRandomStatus(r, &out, 85);
    if ((unsigned char)out[0] != 0) return out;
    size_t length = ContentLength(r);
    uint32_t k = RngBelow(r, 100);
    uint64_t declared = length;
    if (k < 10 && length > 0) {
        // Declares less than is sent: for 10 bytes, anything from 0 to 9. The check for length
        // above 0 keeps the subtraction from wrapping; empty content falls through to the next
        // branch and declares 1 to 1000.
        declared = length - 1 - RngBelow(r, (uint32_t)length);
    } else if (k < 20) {
        // Declares 1 to 1000 bytes more than follow, so the content ends early.
        declared = length + 1 + RngBelow(r, 1000);
    } else if (k < 25) {
        declared = WireNumber(r);
    }
    out += WireU64(declared);
    out += WireU64(WireTime(r));
    out += RngBytes(r, length);
    return out;
}

static std::string PutReply(Rng* r) {
    std::string out;
    AppendRandomStatus(r, &out, 85);
    // The second status is appended even when the first is an error, so bytes may follow a
    // refusal.
    AppendRandomStatus(r, &out, 85);
    return out;
}

static std::string SimpleReply(Rng* r) {
    std::string out;
    AppendRandomStatus(r, &out, 55);
    // Extra bytes behind a complete answer, whether it was a success or an error.
    if (RngChance(r, 5)) out += RngBytes(r, 1 + RngBelow(r, 40));
    return out;
}

// ---- The case ----

static std::wstring PathChoice(Rng* r, const std::wstring& phone, const wchar_t* const* tails, int count) {
    return L"\\" + phone + tails[RngBelow(r, (uint32_t)count)];
}

void GenerateHostileCase(uint64_t seed, const HostileWorker& worker, const HostileMix& mix, HostileCase* c) {
    Rng rng = {seed};
    Rng* r = &rng;
    *c = HostileCase();
    c->seed = seed;
    // With a fixed operation this draw is not made, so the same seed gives a different case than
    // in a mixed run.
    c->op = mix.onlyOp >= 0 ? mix.onlyOp : (int)RngBelow(r, HostileOpCount);
    c->magic = "VTR1";
    c->name = GreetingName(r);
    c->clientHasCode = RngChance(r, 95);
    c->phoneCodeRight = RngChance(r, 93);
    // Eight of 100 cases override the phone's own verdict. Of these about 30 percent send 0 even
    // if the phone's code is wrong, and the others send 1 to 255 even if it is right.
    c->verdict = RngChance(r, 92) ? -1 : (RngChance(r, 30) ? 0 : 1 + (int)RngBelow(r, 255));
    c->corruptProof = RngChance(r, 4);
    // A refusal followed by a proof that would pass must still refuse.
    c->proofAfterRefusal = RngChance(r, 50);
    c->noListener = 0;
    // Half the cases send the reply in one piece; the others are split evenly between limits of 1
    // to 16 bytes and of 1 to 70000.
    c->chunk = RngChance(r, 50) ? 0 : 1 + (int)RngBelow(r, RngChance(r, 50) ? 16 : 70000);
    c->slowMs = 0;
    c->cut = -1;

    static const wchar_t* const listTails[] = {L"", L"\\", L"\\DCIM", L"\\DCIM\\Camera\\", L"\\Fotos \u00fc\\2024"};
    static const wchar_t* const fileTails[] = {L"\\DCIM\\a.jpg", L"\\DCIM\\Camera\\IMG 0001.jpg",
                                               L"\\Fotos \u00fc\\\u4e2d\u6587 \u2713.txt", L"\\Music\\x\\y\\z.mp3"};
    int canCancel = 0;
    switch (c->op) {
        case HostileList:
            c->remotePath = PathChoice(r, worker.phoneName, listTails, 5);
            c->reply = ListReply(r);
            break;
        case HostileGet: {
            c->remotePath = PathChoice(r, worker.phoneName, fileTails, 4);
            static const int flags[] = {0, 0, CopyOverwrite, CopyOverwrite, CopyOverwrite | CopyMove, CopyMove};
            c->copyFlags = flags[RngBelow(r, 6)];
            c->targetExists = RngChance(r, 40);
            c->oldContent = RngBytes(r, RngBelow(r, 2000));
            c->reply = GetReply(r);
            std::string del;
            // Drawn for every download, also without CopyMove, so the flags do not shift the draws
            // that follow.
            AppendRandomStatus(r, &del, 70);
            c->deleteReply = del;
            canCancel = 1;
            break;
        }
        case HostilePut: {
            c->remotePath = RngChance(r, 4) ? L"\\" + worker.phoneName + L"\\up.bin"
                                            : PathChoice(r, worker.phoneName, fileTails, 4);
            static const int flags[] = {0, CopyOverwrite, CopyMove, CopyMove | CopyOverwrite};
            c->copyFlags = flags[RngBelow(r, 4)];
            c->localContent = RngBytes(r, ContentLength(r));
            c->reply = PutReply(r);
            canCancel = 1;
            break;
        }
        case HostileDelete:
        case HostileRemoveDir:
        case HostileMkDir:
            c->remotePath = PathChoice(r, worker.phoneName, fileTails, 4);
            c->reply = SimpleReply(r);
            break;
        case HostileMove:
        case HostileCopy:
            c->remotePath = PathChoice(r, worker.phoneName, fileTails, 4);
            c->newPath = PathChoice(r, worker.phoneName, fileTails, 4) + L".new";
            c->renameMove = c->op == HostileMove;
            c->overwrite = RngChance(r, 50);
            c->reply = SimpleReply(r);
            canCancel = 1;
            break;
        case HostileAddPhone:
            // No reply is made: HostileStreamTotal ends the stream of this operation after the
            // greeting.
            c->remotePath = L"\\Add phone by address";
            break;
    }
    if (canCancel) {
        uint32_t k = RngBelow(r, 100);
        // 8 of 100 cancel at the first call, 6 at call 2, 3 or 4, and the rest never.
        c->cancelAtCall = k < 8 ? 1 : k < 14 ? 2 + (int)RngBelow(r, 3) : 0;
    }
    // A few slow transfers, so that progress reports and cancels happen in
    // the middle of the content; every download with a later cancel is one.
    if ((c->op == HostileGet || c->op == HostileList) && c->reply.size() > 3000 &&
        ((c->op == HostileGet && c->cancelAtCall > 1) || RngChance(r, 4))) {
        // At most eight sends: a reply of 8000 bytes goes out in pieces of 1001, with 40 ms after
        // each, some 320 ms in all.
        c->chunk = (int)(c->reply.size() / 8) + 1;
        c->slowMs = 40;
    }

    // Greeting failures: a wrong magic, a greeting cut short, nobody there.
    int greetingFailures = mix.greetingFailures || c->op == HostileAddPhone;
    long long greeting = HostileGreetingLength(*c);
    if (mix.greetingFailures == 2 && c->op != HostileAddPhone) {
        uint32_t kind = RngBelow(r, 3);
        if (kind == 0) {
            c->noListener = 1;
        } else if (kind == 1) {
            // Always at least one byte short: a 4-byte name makes a greeting of 26 bytes, and the
            // cut is 0 to 25.
            c->cut = (long long)RngBelow(r, (uint32_t)greeting);
        } else {
            c->magic = RngChance(r, 50) ? "VTR2" : RngBytes(r, 4);
            // Random bytes could happen to be the right magic; the replacement makes sure that
            // this case fails.
            if (c->magic == "VTR1") c->magic = "VTR0";
        }
        // Returns before the draws below, which could replace the chosen failure or set another
        // cut.
        return;
    }
    if (greetingFailures && RngChance(r, 12)) {
        static const char* wrong[] = {"VTR2", "vtr1", "HTTP", "\0\0\0\0", "VTR"};
        int w = (int)RngBelow(r, 6);
        // Four bytes are taken from each literal, including the zeros and the terminator of "VTR".
        // The magic must stay 4 bytes long because HostileGreetingFixed counts on it.
        c->magic = w < 5 ? std::string(wrong[w], 4) : RngBytes(r, 4);
        if (c->magic == "VTR1") c->magic = "VTR0";
    }
    if (mix.greetingFailures && c->op != HostileAddPhone && RngChance(r, 4)) c->noListener = 1;

    // Needs the final name, verdict and reply, so the cut can only be chosen after all of them.
    long long total = HostileStreamTotal(*c);
    uint32_t k = RngBelow(r, 100);
    if (greetingFailures && k < 10) {
        c->cut = (long long)RngBelow(r, (uint32_t)greeting);
    } else if (k < 20) {
        // 0 to 33 bytes past the greeting: before the verdict, within the proof, or right after
        // it. When greeting failures are off, the values below 10 land here too, which doubles the
        // share.
        c->cut = greeting + (long long)RngBelow(r, 34);
    } else if (k < 40 && total > greeting + 33) {
        // Somewhere in the reply, before its last byte is out. The condition keeps the range above
        // 0: with a greeting of 26 and a total of 159, the cut is 59 to 158.
        c->cut = greeting + 33 + (long long)RngBelow(r, (uint32_t)(total - greeting - 33));
    }
    // A short stream, such as a refusal without a proof, can end before the chosen cut; -1 then
    // records that nothing is cut.
    if (c->cut > total) c->cut = -1;
}
