#include "hostile_case.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "plugin/host_interface.h"

static const uint64_t FileTimeEpoch = 116444736000000000ULL;
static const uint64_t NoTime = 0xFFFFFFFFFFFFFFFEULL;

const char* HostileOpName(int op) {
    static const char* names[] = {"list", "get", "put", "delete", "rmdir", "mkdir", "move", "copy", "add-phone"};
    return op >= 0 && op < HostileOpCount ? names[op] : "?";
}

// ---- Wire pieces as the phone sends them ----

static void PutByte(std::string* out, int value) { out->push_back((char)(value & 0xFF)); }

static void PutU64(std::string* out, uint64_t value) {
    for (int i = 0; i < 8; i++) PutByte(out, (int)(value >> (56 - 8 * i)));
}

static void PutString(std::string* out, const std::string& text) {
    PutByte(out, (int)(text.size() >> 8));
    PutByte(out, (int)(text.size() & 0xFF));
    out->append(text);
}

static void PutStatus(std::string* out, int status, const std::string& message) {
    PutByte(out, status);
    if (status != 0) PutString(out, message);
}

static std::string Utf8Of(const std::wstring& text) { return Narrow(text.c_str()); }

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
    int style = (int)RngBelow(r, 4);
    std::string out;
    out.reserve(length + 4);
    while (out.size() < length) {
        if (style == 0) {
            PutByte(&out, 32 + (int)RngBelow(r, 95));
        } else if (style == 1) {
            PutByte(&out, (int)RngBelow(r, 256));
        } else if (style == 2 || !RngChance(r, 10)) {
            AppendUtf8Char(r, &out);
        } else {
            static const unsigned char stray[] = {0x80, 0xBF, 0xC0, 0xC1, 0xF5, 0xFF, 0xE2, 0xF0, 0x00};
            PutByte(&out, stray[RngBelow(r, sizeof stray)]);
        }
    }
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
        length = 65535 - RngBelow(r, 3);
    }
    return StyledBytes(r, length);
}

static int ErrorStatus(Rng* r) {
    static const int statuses[] = {1, 1, 2, 2, 3, 4, 5, 9, 200, 255};
    return statuses[RngBelow(r, sizeof statuses / sizeof statuses[0])];
}

static void AppendRandomStatus(Rng* r, std::string* out, int okPercent) {
    if (RngChance(r, okPercent)) {
        PutByte(out, 0);
    } else {
        PutStatus(out, ErrorStatus(r), MessageText(r));
    }
}

static std::string GreetingName(Rng* r) {
    uint32_t k = RngBelow(r, 100);
    if (k < 35) return StyledBytes(r, 1 + RngBelow(r, 20));
    if (k < 42) return std::string(63, (char)('a' + RngBelow(r, 26)));
    if (k < 47) return std::string(64 + RngBelow(r, 3), 'n');
    if (k < 57) {
        std::string name = "Ph[one]: a=b/c\\d*e?\"f<g>h|i";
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
    if (k < 95) return std::string("ab\0cd", 5);
    return "Add phone by address";
}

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
        int units = 258 + (int)RngBelow(r, 3);
        for (int i = 0; i < units; i++) name += "\xc3\xa9";
        return name;
    }
    if (k < 80) {
        std::string name;  // surrogate pairs: 2 units each
        int pairs = 128 + (int)RngBelow(r, 3);
        for (int i = 0; i < pairs; i++) name += "\xf0\x9f\x98\x80";
        if (RngChance(r, 50)) name += "a";
        return name;
    }
    if (k < 84) return std::string(1020 + RngBelow(r, 8), 'L');
    if (k < 87) return std::string(RngChance(r, 50) ? 259 : 260, 'w');
    if (k < 90) return StyledBytes(r, 2000 + RngBelow(r, 5000));
    if (k < 92) return std::string(65535, 'q');
    if (k < 95) return std::string("nul\0tail", 8);
    return StyledBytes(r, RngBelow(r, 300));
}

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
    if ((unsigned char)out[0] != 0) return out;
    uint32_t k = RngBelow(r, 100);
    int count = k < 70 ? (int)RngBelow(r, 13) : k < 90 ? 13 + (int)RngBelow(r, 70) : k < 98 ? 250 + (int)RngBelow(r, 300)
                                                                                            : 1000 + (int)RngBelow(r, 2000);
    for (int i = 0; i < count; i++) {
        if (RngChance(r, 1)) {
            PutByte(&out, 2 + (int)RngBelow(r, 254));
            out += RngBytes(r, RngBelow(r, 20));
            return out;
        }
        PutByte(&out, 1);
        std::string name = EntryName(r, i);
        PutString(&out, name);
        uint32_t kind = RngBelow(r, 10);
        PutByte(&out, kind < 5 ? 0 : kind < 9 ? 1 : (int)RngBelow(r, 256));
        PutU64(&out, WireNumber(r));
        PutU64(&out, WireTime(r));
    }
    if (RngChance(r, 92)) {
        PutByte(&out, 0);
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
        declared = length - 1 - RngBelow(r, (uint32_t)length);
    } else if (k < 20) {
        declared = length + 1 + RngBelow(r, 1000);
    } else if (k < 25) {
        declared = WireNumber(r);
    }
    PutU64(&out, declared);
    PutU64(&out, WireTime(r));
    out += RngBytes(r, length);
    return out;
}

static std::string PutReply(Rng* r) {
    std::string out;
    AppendRandomStatus(r, &out, 85);
    AppendRandomStatus(r, &out, 85);
    return out;
}

static std::string SimpleReply(Rng* r) {
    std::string out;
    AppendRandomStatus(r, &out, 55);
    if (RngChance(r, 5)) out += RngBytes(r, 1 + RngBelow(r, 40));
    return out;
}

// ---- The case ----

static const int GreetingFixed = 4 + 16 + 2;

static int EffectiveVerdict(const HostileCase& c) {
    if (c.verdict >= 0) return c.verdict;
    return c.phoneCodeRight ? 0 : 1;
}

// Bytes the phone sends when nothing cuts it short.
static long long StreamTotal(const HostileCase& c) {
    long long greeting = GreetingFixed + (long long)c.name.size();
    if (c.op == HostileAddPhone || !c.clientHasCode) return greeting;
    if (EffectiveVerdict(c) != 0) return greeting + 1 + (c.proofAfterRefusal ? 32 : 0);
    return greeting + 1 + 32 + (long long)c.reply.size();
}

static std::wstring PathChoice(Rng* r, const std::wstring& phone, const wchar_t* const* tails, int count) {
    return L"\\" + phone + tails[RngBelow(r, (uint32_t)count)];
}

void GenerateHostileCase(uint64_t seed, const HostileWorker& worker, const HostileMix& mix, HostileCase* c) {
    Rng rng = {seed};
    Rng* r = &rng;
    *c = HostileCase();
    c->seed = seed;
    c->op = mix.onlyOp >= 0 ? mix.onlyOp : (int)RngBelow(r, HostileOpCount);
    c->magic = "VTR1";
    c->name = GreetingName(r);
    c->clientHasCode = RngChance(r, 95);
    c->phoneCodeRight = RngChance(r, 93);
    c->verdict = RngChance(r, 92) ? -1 : (RngChance(r, 30) ? 0 : 1 + (int)RngBelow(r, 255));
    c->corruptProof = RngChance(r, 4);
    // A refusal followed by a proof that would pass must still refuse.
    c->proofAfterRefusal = RngChance(r, 50);
    c->noListener = 0;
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
            c->remotePath = L"\\Add phone by address";
            break;
    }
    if (canCancel) {
        uint32_t k = RngBelow(r, 100);
        c->cancelAtCall = k < 8 ? 1 : k < 14 ? 2 + (int)RngBelow(r, 3) : 0;
    }
    // A few slow transfers, so that progress reports and cancels happen in
    // the middle of the content; every download with a later cancel is one.
    if ((c->op == HostileGet || c->op == HostileList) && c->reply.size() > 3000 &&
        ((c->op == HostileGet && c->cancelAtCall > 1) || RngChance(r, 4))) {
        c->chunk = (int)(c->reply.size() / 8) + 1;
        c->slowMs = 40;
    }

    // Greeting failures: a wrong magic, a greeting cut short, nobody there.
    int greetingFailures = mix.greetingFailures || c->op == HostileAddPhone;
    long long greeting = GreetingFixed + (long long)c->name.size();
    if (mix.greetingFailures == 2 && c->op != HostileAddPhone) {
        uint32_t kind = RngBelow(r, 3);
        if (kind == 0) {
            c->noListener = 1;
        } else if (kind == 1) {
            c->cut = (long long)RngBelow(r, (uint32_t)greeting);
        } else {
            c->magic = RngChance(r, 50) ? "VTR2" : RngBytes(r, 4);
            if (c->magic == "VTR1") c->magic = "VTR0";
        }
        return;
    }
    if (greetingFailures && RngChance(r, 12)) {
        static const char* wrong[] = {"VTR2", "vtr1", "HTTP", "\0\0\0\0", "VTR"};
        int w = (int)RngBelow(r, 6);
        c->magic = w < 5 ? std::string(wrong[w], 4) : RngBytes(r, 4);
        if (c->magic == "VTR1") c->magic = "VTR0";
    }
    if (mix.greetingFailures && c->op != HostileAddPhone && RngChance(r, 4)) c->noListener = 1;

    long long total = StreamTotal(*c);
    uint32_t k = RngBelow(r, 100);
    if (greetingFailures && k < 10) {
        c->cut = (long long)RngBelow(r, (uint32_t)greeting);
    } else if (k < 20) {
        c->cut = greeting + (long long)RngBelow(r, 34);
    } else if (k < 40 && total > greeting + 33) {
        c->cut = greeting + 33 + (long long)RngBelow(r, (uint32_t)(total - greeting - 33));
    }
    if (c->cut > total) c->cut = -1;
}

// ---- The expected outcome ----

enum { OutcomeUnreachable, OutcomePairingFailed, OutcomeOk };

struct Reader {
    const std::string* bytes;
    size_t pos;
};

static int ReadByte(Reader* r, int* value) {
    if (r->pos >= r->bytes->size()) return 0;
    *value = (unsigned char)(*r->bytes)[r->pos++];
    return 1;
}

static int ReadU64(Reader* r, uint64_t* value) {
    if (r->bytes->size() - r->pos < 8) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | (unsigned char)(*r->bytes)[r->pos++];
    *value = v;
    return 1;
}

static int ReadString(Reader* r, size_t capacity, std::string* kept) {
    if (r->bytes->size() - r->pos < 2) return 0;
    size_t length = ((size_t)(unsigned char)(*r->bytes)[r->pos] << 8) | (unsigned char)(*r->bytes)[r->pos + 1];
    if (r->bytes->size() - r->pos - 2 < length) return 0;
    size_t keep = length < capacity - 1 ? length : capacity - 1;
    *kept = r->bytes->substr(r->pos + 2, keep);
    r->pos += 2 + length;
    return 1;
}

static const wchar_t LostText[] = L"The connection to the phone was lost.";

// The text ends inside a multi-byte UTF-8 sequence: a lead byte with fewer
// continuation bytes after it than it announces. Only the part before a zero
// byte counts, as a converter told to stop at the terminator sees it.
static int EndsInCutUtf8(const std::string& bytes) {
    std::string text = bytes.substr(0, bytes.find('\0'));
    size_t continuations = 0;
    while (continuations < 3 && continuations < text.size() &&
           ((unsigned char)text[text.size() - 1 - continuations] & 0xC0) == 0x80) {
        continuations++;
    }
    if (continuations == text.size()) return 0;
    unsigned char lead = (unsigned char)text[text.size() - 1 - continuations];
    size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    return length > 0 && continuations + 1 < length;
}

// What RecvStatus returns and logs for these bytes; notes a logged message
// that ends in a cut sequence.
static int ExpectStatus(Reader* r, std::vector<std::wstring>* logs, int* cutUtf8) {
    int status;
    if (!ReadByte(r, &status)) {
        logs->push_back(LostText);
        return 3;
    }
    if (status == 0) return 0;
    std::string message;
    if (!ReadString(r, 400, &message)) return status;
    if (status == 2) return 2;
    if (EndsInCutUtf8(message)) *cutUtf8 |= HostileCutMessage;
    logs->push_back(DecodeUtf8(message, 399));
    return status;
}

struct ExpectedEntry {
    std::wstring name;
    DWORD attributes;
    uint64_t size;
    uint64_t time;  // find-record form
};

struct Expected {
    int outcome;
    int result;
    int lastError;
    std::vector<ExpectedEntry> entries;
    std::vector<std::wstring> logs;
    std::vector<std::pair<int, std::wstring> > requests;
    int connections;
    int checkRequest;
    std::string request;  // what the phone reads after the handshake
    std::string secondRequest;
    int transferOk;       // get or put completed (before a move's delete)
    int contentLoop;      // get or put: content moves, so reports may come from its middle
    size_t logsBeforeEnd;  // get or put: the log lines written before the content moves; a
                           // cancel in its middle leaves only these
    int sendsNothing;      // no code or no whole greeting: the phone gets no byte at all
    int cutUtf8;           // HostileCut flags: converted texts that end in a cut UTF-8 sequence
    int progressExpected;  // 0: none; 1: starts with 0 %; 2: 0 % and 100 % exactly
    std::string content;  // get: the target's bytes after success
    uint64_t fileTime;    // get: expected last-write time, 0 = not checked
    std::wstring greetedName;
};

static std::string WirePath(const std::wstring& hostPath) {
    // The phone path: everything after the phone name, slashes for
    // backslashes; "/" when nothing follows.
    size_t start = 0;
    while (start < hostPath.size() && hostPath[start] == L'\\') start++;
    size_t end = hostPath.find(L'\\', start);
    std::wstring rest = end == std::wstring::npos ? L"\\" : hostPath.substr(end);
    for (size_t i = 0; i < rest.size(); i++) {
        if (rest[i] == L'\\') rest[i] = L'/';
    }
    std::string out;
    PutString(&out, Utf8Of(rest));
    return out;
}

// The call ends before it connects: the phone sees no connection at all.
static void EndBeforeContact(Expected* e, int result) {
    e->result = result;
    e->connections = 0;
    e->checkRequest = 0;
}

static int HandshakeOutcome(const HostileCase& c, long long delivered, long long* replyStart) {
    long long greeting = GreetingFixed + (long long)c.name.size();
    if (c.noListener || c.magic != "VTR1" || delivered < greeting) return OutcomeUnreachable;
    if (c.op == HostileAddPhone || !c.clientHasCode) return OutcomePairingFailed;
    if (delivered < greeting + 1 || EffectiveVerdict(c) != 0) return OutcomePairingFailed;
    if (delivered < greeting + 33 || !c.phoneCodeRight || c.corruptProof) return OutcomePairingFailed;
    *replyStart = greeting + 33;
    return OutcomeOk;
}

static void ExpectOutcome(const HostileWorker& w, const HostileCase& c, const std::wstring& localTime, Expected* e,
                          uint64_t putTime) {
    (void)localTime;
    long long total = StreamTotal(c);
    long long delivered = c.cut >= 0 && c.cut < total ? c.cut : total;
    long long replyStart = 0;
    e->outcome = HandshakeOutcome(c, delivered, &replyStart);
    std::string replyBytes =
        e->outcome == OutcomeOk ? c.reply.substr(0, (size_t)(delivered - replyStart)) : std::string();
    Reader reader = {&replyBytes, 0};
    const std::wstring& phone = w.phoneName;
    std::wstring opUnreachable = phone + L" cannot be reached. Is the app started on the phone?";
    std::wstring opPairing = phone + L": the pairing code is wrong. Open the phone's folder again.";
    e->connections = c.noListener ? 0 : 1;
    // The phone records what it reads only once its proof is out whole and
    // the reply begins, so a cut right at the end of the proof records nothing.
    e->checkRequest = e->outcome != OutcomeOk || delivered > replyStart;
    e->result = 0;
    e->lastError = 0;
    e->transferOk = 0;
    e->contentLoop = 0;
    e->logsBeforeEnd = 0;
    e->sendsNothing = e->outcome == OutcomeUnreachable || c.op == HostileAddPhone || !c.clientHasCode;
    e->cutUtf8 = 0;
    e->progressExpected = 0;
    e->fileTime = 0;

    if (e->outcome != OutcomeUnreachable || c.op == HostileAddPhone) {
        long long greeting = GreetingFixed + (long long)c.name.size();
        if (c.magic == "VTR1" && delivered >= greeting && !c.noListener) {
            e->greetedName = SanitizedPhoneName(c.name.substr(0, 199));
            if (EndsInCutUtf8(c.name.substr(0, 199))) e->cutUtf8 |= HostileCutGreeting;
        }
    }

    switch (c.op) {
        case HostileList: {
            e->result = -1;
            e->lastError = ERROR_PATH_NOT_FOUND;
            if (e->outcome == OutcomeUnreachable) {
                std::wstring text = phone +
                                    L" cannot be reached.\nStart the Vantrel app on the phone and check that it is on "
                                    L"the same Wi-Fi.";
                e->logs.push_back(text);
                e->requests.push_back(std::make_pair((int)RequestTypeMessage, text));
                break;
            }
            if (e->outcome == OutcomePairingFailed) {
                e->requests.push_back(std::make_pair((int)RequestTypeText, std::wstring(L"Pairing code shown on the phone:")));
                break;
            }
            e->request = std::string(1, '\x01') + WirePath(c.remotePath);
            if (ExpectStatus(&reader, &e->logs, &e->cutUtf8) != 0) break;
            for (;;) {
                int marker;
                if (!ReadByte(&reader, &marker) || (marker != 0 && marker != 1)) {
                    e->entries.clear();
                    break;
                }
                if (marker == 0) {
                    e->result = e->entries.empty() ? -1 : 1;
                    e->lastError = e->entries.empty() ? ERROR_NO_MORE_FILES : 0;
                    break;
                }
                std::string name;
                int kind;
                uint64_t size, time;
                if (!ReadString(&reader, 1024, &name) || !ReadByte(&reader, &kind) || !ReadU64(&reader, &size) ||
                    !ReadU64(&reader, &time)) {
                    e->entries.clear();
                    break;
                }
                if (EndsInCutUtf8(name)) e->cutUtf8 |= HostileCutEntryName;
                std::wstring n;
                if (!ListedEntryName(name, &n)) continue;
                ExpectedEntry entry = {n, kind != 0 ? (DWORD)FILE_ATTRIBUTE_DIRECTORY : (DWORD)FILE_ATTRIBUTE_NORMAL,
                                       size, time == 0 ? NoTime : time * 10000ULL + FileTimeEpoch};
                e->entries.push_back(entry);
            }
            if (e->result != 1) e->entries.clear();
            break;
        }
        case HostileGet: {
            int exists = c.targetExists;
            if (!(c.copyFlags & (CopyOverwrite | CopyResume)) && exists) {
                EndBeforeContact(e, ResultExists);
                break;
            }
            e->progressExpected = 1;
            if (c.cancelAtCall == 1) {
                EndBeforeContact(e, ResultAborted);
                break;
            }
            if (e->outcome != OutcomeOk) {
                e->result = ResultReadError;
                e->logs.push_back(e->outcome == OutcomeUnreachable ? opUnreachable : opPairing);
                break;
            }
            e->request = std::string(1, '\x02') + WirePath(c.remotePath);
            int status = ExpectStatus(&reader, &e->logs, &e->cutUtf8);
            if (status != 0) {
                e->result = status == 1 ? ResultNotFound : ResultReadError;
                break;
            }
            uint64_t size, time;
            if (!ReadU64(&reader, &size) || !ReadU64(&reader, &time)) {
                e->result = ResultReadError;
                break;
            }
            e->contentLoop = size > 0;
            e->logsBeforeEnd = e->logs.size();
            if (replyBytes.size() - reader.pos < size) {
                e->result = ResultReadError;
                break;
            }
            e->transferOk = 1;
            e->progressExpected = 2;
            e->content = replyBytes.substr(reader.pos, (size_t)size);
            if (time != 0 && time < 4102444800000ULL) e->fileTime = time * 10000ULL + FileTimeEpoch;
            e->result = ResultOk;
            if (c.copyFlags & CopyMove) {
                e->connections = 2;
                e->secondRequest = std::string(1, '\x04') + WirePath(c.remotePath);
                std::string del = c.deleteReply;
                Reader dr = {&del, 0};
                if (ExpectStatus(&dr, &e->logs, &e->cutUtf8) != 0) e->result = ResultReadError;
            }
            break;
        }
        case HostilePut: {
            int depth = 0;
            for (size_t i = 0; i < c.remotePath.size(); i++) {
                if (c.remotePath[i] != L'\\' && (i == 0 || c.remotePath[i - 1] == L'\\')) depth++;
            }
            if (depth < 3) {
                EndBeforeContact(e, ResultWriteError);
                break;
            }
            e->progressExpected = 1;
            if (c.cancelAtCall == 1) {
                EndBeforeContact(e, ResultAborted);
                break;
            }
            if (e->outcome != OutcomeOk) {
                e->result = ResultWriteError;
                e->logs.push_back(e->outcome == OutcomeUnreachable ? opUnreachable : opPairing);
                break;
            }
            std::string header = std::string(1, '\x03') + WirePath(c.remotePath);
            PutByte(&header, (c.copyFlags & CopyOverwrite) ? 1 : 0);
            PutU64(&header, c.localContent.size());
            PutU64(&header, putTime);
            e->request = header;
            int first = ExpectStatus(&reader, &e->logs, &e->cutUtf8);
            if (first != 0) {
                e->result = first == 2 ? ResultExists : ResultWriteError;
                break;
            }
            e->request += c.localContent;
            e->contentLoop = !c.localContent.empty();
            e->logsBeforeEnd = e->logs.size();
            int final = ExpectStatus(&reader, &e->logs, &e->cutUtf8);
            e->result = final == 0 ? ResultOk : ResultWriteError;
            if (final == 0) {
                e->transferOk = 1;
                e->progressExpected = 2;
            }
            break;
        }
        case HostileDelete:
        case HostileRemoveDir:
        case HostileMkDir: {
            e->result = 0;
            if (e->outcome != OutcomeOk) {
                e->logs.push_back(e->outcome == OutcomeUnreachable ? opUnreachable : opPairing);
                break;
            }
            e->request = std::string(1, c.op == HostileMkDir ? '\x05' : '\x04') + WirePath(c.remotePath);
            e->result = ExpectStatus(&reader, &e->logs, &e->cutUtf8) == 0 ? 1 : 0;
            break;
        }
        case HostileMove:
        case HostileCopy: {
            if (e->outcome != OutcomeOk) {
                e->result = ResultReadError;
                e->logs.push_back(e->outcome == OutcomeUnreachable ? opUnreachable : opPairing);
                break;
            }
            e->progressExpected = 2;
            if (c.cancelAtCall == 1) {
                e->result = ResultAborted;
                e->progressExpected = 1;
                e->request.clear();
                break;
            }
            e->request = std::string(1, c.renameMove ? '\x06' : '\x07') + WirePath(c.remotePath) + WirePath(c.newPath);
            PutByte(&e->request, c.overwrite ? 1 : 0);
            int status = ExpectStatus(&reader, &e->logs, &e->cutUtf8);
            e->result = status == 0 ? ResultOk : status == 2 ? ResultExists : status == 1 ? ResultNotFound
                                                                                         : ResultWriteError;
            break;
        }
        case HostileAddPhone: {
            e->requests.push_back(std::make_pair((int)RequestTypeText,
                                                 std::wstring(L"Address shown on the phone (for example 192.168.1.50):")));
            e->request.clear();
            if (e->greetedName.empty()) {
                e->result = ExecDone;
                e->logs.push_back(L"No Vantrel app answers at this address.");
                e->requests.push_back(
                    std::make_pair((int)RequestTypeMessage, std::wstring(L"No Vantrel app answers at this address.")));
            } else {
                e->result = e->greetedName == L"Add phone by address" ? ExecDone : ExecOpenPath;
            }
            break;
        }
    }
}

int HostileCaseCutsUtf8(const HostileWorker& worker, const HostileCase& c) {
    Expected e;
    ExpectOutcome(worker, c, L"", &e, 0);
    return e.cutUtf8;
}

// ---- Running a case ----

struct CaseReport {
    std::vector<std::string> mismatches;
};

static void Mismatch(CaseReport* report, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    report->mismatches.push_back(text);
}

static std::string Short(const std::wstring& text) {
    std::string s = Narrow(text.c_str());
    if (s.size() > 160) s = s.substr(0, 160) + "...";
    return s;
}

static void HostileHandler(SOCKET s, void* context) {
    const HostileCase* c = (const HostileCase*)context;
    Rng rng = {c->seed ^ 0xA5A5A5A5ULL};
    size_t pos = 0;
    // Small pieces, but no more than about a thousand sends per reply: each
    // call costs some 50 us under Wine on both sides.
    size_t chunk = (size_t)c->chunk;
    if (chunk > 0 && chunk < c->reply.size() / 1000) chunk = c->reply.size() / 1000;
    while (pos < c->reply.size()) {
        size_t n = c->reply.size() - pos;
        if (chunk > 0) {
            size_t most = 1 + RngBelow(&rng, (uint32_t)chunk);
            if (most < n) n = most;
        }
        if (!TestPhoneSendAll(s, c->reply.data() + pos, (int)n)) return;
        pos += n;
        if (c->slowMs > 0) Sleep(c->slowMs);
    }
}

static void DeleteHandler(SOCKET s, void* context) {
    const HostileCase* c = (const HostileCase*)context;
    TestPhoneSendAll(s, c->deleteReply.data(), (int)c->deleteReply.size());
}

static std::string DescribeCase(const HostileCase& c, uint64_t caseIndex) {
    char text[1024];
    snprintf(text, sizeof text, "  case %llu seed 0x%016llx op %s: magic %02x%02x%02x%02x, name %u bytes, code %s, phone code %s, verdict %d,"
           " corrupt proof %d, no listener %d, reply %u bytes, cut %lld, chunk %d, slow %d, flags %d, exists %d,"
           " local %u bytes, cancel at %d, path %s\n",
           (unsigned long long)caseIndex, (unsigned long long)c.seed, HostileOpName(c.op), (unsigned char)c.magic[0],
           (unsigned char)c.magic[1], (unsigned char)c.magic[2], (unsigned char)c.magic[3], (unsigned)c.name.size(),
           c.clientHasCode ? "yes" : "no", c.phoneCodeRight ? "right" : "wrong", c.verdict, c.corruptProof,
           c.noListener, (unsigned)c.reply.size(), c.cut, c.chunk, c.slowMs, c.copyFlags, c.targetExists,
           (unsigned)c.localContent.size(), c.cancelAtCall, Short(c.remotePath).c_str());
    return text;
}

static std::string Hex(const std::string& bytes, size_t most) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < bytes.size() && i < most; i++) {
        snprintf(two, sizeof two, "%02x", (unsigned char)bytes[i]);
        out += two;
    }
    if (bytes.size() > most) out += "...";
    return out;
}

// The probes of get and put, called in every progress call: a report from
// the middle of the content finds the download's ".part" file or the
// upload's source held open; the 0 % before and the 100 % after the end find
// neither.
static int PartFileThere(void* folder) { return !FindPartFiles(*(const std::wstring*)folder).empty(); }

static int SourceHeldOpen(void* path) { return HostileFileHeldOpen(*(const std::wstring*)path); }

int HostileFileHeldOpen(const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(f);
    return 0;
}

static void CompareProgress(CaseReport* report, const HostileCase& c, const Expected& e,
                            const std::vector<HostProgress>& progress, int result, int expectedResult) {
    if (e.progressExpected == 0) {
        if (!progress.empty()) Mismatch(report, "%u progress calls where none were expected", (unsigned)progress.size());
        return;
    }
    if (progress.empty()) {
        Mismatch(report, "no progress call");
        return;
    }
    if (progress[0].percent != 0) Mismatch(report, "first progress %d, not 0", progress[0].percent);
    int last = -1;
    for (size_t i = 0; i < progress.size(); i++) {
        if (progress[i].percent < last || progress[i].percent > 100) {
            Mismatch(report, "progress %d after %d", progress[i].percent, last);
        }
        last = progress[i].percent;
    }
    for (size_t i = 0; i + 1 < progress.size(); i++) {
        if (progress[i].answer) Mismatch(report, "progress call %u came after a cancel", (unsigned)(i + 2));
    }
    const HostProgress& final = progress.back();
    if (result == ResultAborted && !final.answer) Mismatch(report, "aborted without a cancel");
    if (c.op == HostileMove || c.op == HostileCopy) {
        if (result == ResultAborted) return;
        // 0 % before the request and 100 % after it, whatever its outcome;
        // a cancel at the 100 % is too late to count.
        if (progress.size() != 2 || final.percent != 100) {
            Mismatch(report, "move/copy made %u progress calls ending at %d %%, not 0 and 100", (unsigned)progress.size(),
                     final.percent);
        }
        return;
    }
    // Get and put: the 0 % comes before anything is open; reports from the
    // middle only while content moves; one final 100 % after a transfer that
    // completed, as the last call, and none after a failure or a cancel.
    if (progress[0].probed != 0) Mismatch(report, "the 0 %% report came with the transfer under way");
    size_t finals = 0;
    for (size_t i = 1; i < progress.size(); i++) {
        if (progress[i].probed == 1) {
            if (!e.contentLoop) {
                Mismatch(report, "progress call %u (%d %%) came from the middle of a transfer that moves no content",
                         (unsigned)(i + 1), progress[i].percent);
            }
            continue;
        }
        finals++;
        if (i + 1 != progress.size()) Mismatch(report, "progress call %u came after the final report", (unsigned)(i + 2));
        if (progress[i].percent != 100) Mismatch(report, "the final report says %d %%", progress[i].percent);
        if (progress[i].answer && result == ResultAborted) Mismatch(report, "a cancel at the final report was obeyed");
    }
    int completed = expectedResult != ResultAborted && e.transferOk;
    if (completed && finals != 1) Mismatch(report, "%u final 100 %% reports after a complete transfer", (unsigned)finals);
    if (!completed && finals != 0) {
        Mismatch(report, "a final 100 %% report after %s", expectedResult == ResultAborted ? "a cancel" : "a failure");
    }
}

int RunHostileCase(HostileWorker* w, const HostileCase& c, uint64_t caseIndex) {
    CaseReport report;
    TestHost* host = &w->host;
    TestHost* h = host;

    // Settings: the address always; the code as the case wants it.
    if (c.clientHasCode != w->codeInIni) {
        std::wstring code = Widen(w->code.c_str());
        WritePrivateProfileStringW(w->phoneName.c_str(), L"code", c.clientHasCode ? code.c_str() : NULL,
                                   h->iniPath.c_str());
        w->codeInIni = c.clientHasCode;
    }

    std::wstring target = w->folder + L"\\target.bin";
    std::wstring source = w->folder + L"\\source.bin";
    if (c.op == HostileGet) {
        if (c.targetExists) {
            WriteBytes(target, c.oldContent);
        } else {
            DeleteFileW(target.c_str());
        }
    }
    uint64_t putTime = 0;
    if (c.op == HostilePut) {
        WriteBytes(source, c.localContent);
        HANDLE f = CreateFileW(source.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
        FILETIME ft = {0, 0};
        if (f != INVALID_HANDLE_VALUE) {
            GetFileTime(f, NULL, NULL, &ft);
            CloseHandle(f);
        }
        uint64_t value = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
        putTime = value < FileTimeEpoch ? 0 : value / 10000ULL - FileTimeEpoch / 10000ULL;
    }

    Expected e;
    ExpectOutcome(*w, c, L"", &e, putTime);

    TestPhoneScript script;
    script.address = w->address;
    script.connections = (c.op == HostileGet && (c.copyFlags & CopyMove)) ? 2 : 1;
    script.drainTimeoutMs = 10000;
    script.recvTimeoutMs = 10000;
    TestPhoneBehaviour hostile;
    hostile.magic = c.magic;
    hostile.name = c.name;
    hostile.pairingCode = c.phoneCodeRight ? w->code : w->code + "X";
    hostile.verdict = c.verdict;
    hostile.corruptProofLastByte = c.corruptProof;
    hostile.proofAfterRefusal = c.proofAfterRefusal;
    long long total = StreamTotal(c);
    hostile.sendLimit = c.cut >= 0 && c.cut < total ? c.cut : total;
    hostile.handler = HostileHandler;
    hostile.handlerContext = (void*)&c;
    script.behaviours.push_back(hostile);
    TestPhoneBehaviour second;
    second.name = "second";
    second.pairingCode = w->code;
    second.handler = DeleteHandler;
    second.handlerContext = (void*)&c;
    script.behaviours.push_back(second);

    TestPhone* phone = NULL;
    if (!c.noListener) {
        phone = TestPhoneStart(script);
        if (phone == NULL) {
            Mismatch(&report, "the test phone could not start");
        }
    }
    HostReset(host);
    if (c.cancelAtCall > 0) HostCancelAt(host, c.cancelAtCall);
    if (c.op == HostileGet) HostSetProbe(host, PartFileThere, &w->folder);
    if (c.op == HostilePut) HostSetProbe(host, SourceHeldOpen, &source);
    if (c.op == HostileAddPhone) HostAnswer(host, Widen(w->address.c_str()));

    std::wstring remote = c.remotePath;
    std::wstring newPath = c.newPath;
    std::vector<WCHAR> remoteBuffer(remote.begin(), remote.end());
    remoteBuffer.resize(remote.size() + 1 > 300 ? remote.size() + 1 : 300, 0);
    std::vector<WCHAR> newBuffer(newPath.begin(), newPath.end());
    newBuffer.push_back(0);
    std::vector<WCHAR> localBuffer;
    const std::wstring& local = c.op == HostilePut ? source : target;
    localBuffer.assign(local.begin(), local.end());
    localBuffer.push_back(0);

    int result = 0;
    DWORD lastError = 0;
    std::vector<WIN32_FIND_DATAW> listed;
    int extraNext = 0;
    WatchdogBusy(w->index, DescribeCase(c, caseIndex));
    DWORD start = GetTickCount();
    if (report.mismatches.empty()) {
        switch (c.op) {
            case HostileList: {
                WIN32_FIND_DATAW data;
                memset(&data, 0x5A, sizeof data);
                HANDLE find = h->FsFindFirstW(remoteBuffer.data(), &data);
                if (find == INVALID_HANDLE_VALUE) {
                    lastError = GetLastError();
                    result = -1;
                } else {
                    result = 1;
                    listed.push_back(data);
                    while (h->FsFindNextW(find, &data)) listed.push_back(data);
                    extraNext = h->FsFindNextW(find, &data);
                    h->FsFindClose(find);
                }
                break;
            }
            case HostileGet: {
                RemoteInfo info;
                memset(&info, 0, sizeof info);
                result = h->FsGetFileW(remoteBuffer.data(), localBuffer.data(), c.copyFlags, &info);
                break;
            }
            case HostilePut:
                result = h->FsPutFileW(localBuffer.data(), remoteBuffer.data(), c.copyFlags);
                break;
            case HostileDelete:
                result = h->FsDeleteFileW(remoteBuffer.data());
                break;
            case HostileRemoveDir:
                result = h->FsRemoveDirW(remoteBuffer.data());
                break;
            case HostileMkDir:
                result = h->FsMkDirW(remoteBuffer.data());
                break;
            case HostileMove:
            case HostileCopy: {
                RemoteInfo info;
                memset(&info, 0, sizeof info);
                result = h->FsRenMovFileW(remoteBuffer.data(), newBuffer.data(), c.renameMove, c.overwrite, &info);
                break;
            }
            case HostileAddPhone: {
                WCHAR verb[] = L"open";
                result = h->FsExecuteFileW(NULL, remoteBuffer.data(), verb);
                break;
            }
        }
    }
    DWORD took = Elapsed(start);
    WatchdogBusy(w->index, "finishing the phone of " + DescribeCase(c, caseIndex));
    std::vector<TestPhoneRecord> records = TestPhoneFinish(phone);
    WatchdogIdle(w->index);
    if ((long)took > w->longest) w->longest = (long)took;

    std::vector<HostProgress> progress = HostProgressOf(host);
    std::vector<std::wstring> logs = HostLogsOf(host);
    std::vector<HostRequest> requests = HostRequestsOf(host);

    // Whether reports come from the middle of the content depends on timing;
    // which of them the cancel reaches is in the record. One that reaches a
    // report from the middle is obeyed; one that reaches the final report,
    // or none, changes nothing (the case's own result holds).
    int expectedResult = e.result;
    int abortedInContent = 0;
    if ((c.op == HostileGet || c.op == HostilePut) && c.cancelAtCall > 1 && (size_t)c.cancelAtCall <= progress.size() &&
        progress[(size_t)c.cancelAtCall - 1].probed == 1) {
        abortedInContent = 1;
        expectedResult = ResultAborted;
    }
    if ((c.op == HostileGet || c.op == HostilePut) && c.cancelAtCall > 1) {
        w->cancels[abortedInContent ? 0 : (size_t)c.cancelAtCall <= progress.size() ? 1 : 2]++;
    }

    if (result != expectedResult) Mismatch(&report, "result %d, expected %d", result, expectedResult);
    if (c.op == HostileList && result == -1 && (int)lastError != e.lastError) {
        Mismatch(&report, "last error %lu, expected %d", lastError, e.lastError);
    }
    if (c.op == HostileList && result == 1) {
        if (listed.size() != e.entries.size()) {
            Mismatch(&report, "%u entries listed, expected %u", (unsigned)listed.size(), (unsigned)e.entries.size());
        }
        for (size_t i = 0; i < listed.size() && i < e.entries.size(); i++) {
            const WIN32_FIND_DATAW& d = listed[i];
            const ExpectedEntry& x = e.entries[i];
            uint64_t size = ((uint64_t)d.nFileSizeHigh << 32) | d.nFileSizeLow;
            uint64_t time = ((uint64_t)d.ftLastWriteTime.dwHighDateTime << 32) | d.ftLastWriteTime.dwLowDateTime;
            const WCHAR* end = wmemchr(d.cFileName, 0, MAX_PATH);
            int terminated = end != NULL;
            int restZero = terminated;
            for (const WCHAR* p = end; restZero && p < d.cFileName + MAX_PATH; p++) restZero = *p == 0;
            for (int k = 0; restZero && k < 14; k++) restZero = d.cAlternateFileName[k] == 0;
            restZero = restZero && d.dwReserved0 == 0 && d.dwReserved1 == 0 && d.ftCreationTime.dwLowDateTime == 0 &&
                       d.ftCreationTime.dwHighDateTime == 0 && d.ftLastAccessTime.dwLowDateTime == 0 &&
                       d.ftLastAccessTime.dwHighDateTime == 0;
            if (!terminated || !restZero || x.name != d.cFileName || d.dwFileAttributes != x.attributes ||
                size != x.size || time != x.time) {
                Mismatch(&report, "entry %u: \"%s\" attr %lx size %llu time %llx, expected \"%s\" attr %lx size %llu"
                         " time %llx", (unsigned)i, terminated ? Short(d.cFileName).c_str() : "(unterminated)",
                         d.dwFileAttributes, (unsigned long long)size, (unsigned long long)time, Short(x.name).c_str(),
                         x.attributes, (unsigned long long)x.size, (unsigned long long)x.time);
                break;
            }
        }
        if (extraNext) Mismatch(&report, "FsFindNextW went on after the end");
    }

    // A transfer cancelled in its content reads no final status and never
    // gets to a move's delete.
    if (abortedInContent && e.logs.size() > e.logsBeforeEnd) e.logs.resize(e.logsBeforeEnd);
    if (logs != e.logs) {
        Mismatch(&report, "%u log lines, expected %u", (unsigned)logs.size(), (unsigned)e.logs.size());
        for (size_t i = 0; i < logs.size() && i < 4; i++) Mismatch(&report, "  logged: %s", Short(logs[i]).c_str());
        for (size_t i = 0; i < e.logs.size() && i < 4; i++) {
            Mismatch(&report, "  expected: %s", Short(e.logs[i]).c_str());
        }
    }
    int requestsMatch = requests.size() == e.requests.size();
    for (size_t i = 0; requestsMatch && i < requests.size(); i++) {
        const HostRequest& q = requests[i];
        requestsMatch = q.type == e.requests[i].first && q.text == e.requests[i].second && q.title == L"Vantrel" &&
                        q.answerWasEmpty && q.maxLen == (q.type == RequestTypeText ? 64 : 4);
    }
    if (!requestsMatch) {
        Mismatch(&report, "%u dialogs, expected %u", (unsigned)requests.size(), (unsigned)e.requests.size());
        for (size_t i = 0; i < requests.size() && i < 4; i++) {
            Mismatch(&report, "  dialog type %d: %s", requests[i].type, Short(requests[i].text).c_str());
        }
    }

    int connections = abortedInContent && c.op == HostileGet ? 1 : e.connections;
    if ((int)records.size() != connections) {
        Mismatch(&report, "%u connections, expected %d", (unsigned)records.size(), connections);
    } else if (e.checkRequest && !records.empty()) {
        const std::string got(records[0].request.begin(), records[0].request.end());
        int partial = abortedInContent && c.op == HostilePut;
        int ok = partial ? got.size() <= e.request.size() && e.request.compare(0, got.size(), got) == 0
                         : got == e.request;
        if (!ok) {
            Mismatch(&report, "the phone read %u bytes %s, expected %u bytes %s", (unsigned)got.size(),
                     Hex(got, 48).c_str(), (unsigned)e.request.size(), Hex(e.request, 48).c_str());
        }
        if (records.size() == 2) {
            const std::string got2(records[1].request.begin(), records[1].request.end());
            if (got2 != e.secondRequest) {
                Mismatch(&report, "the delete read %s, expected %s", Hex(got2, 48).c_str(),
                         Hex(e.secondRequest, 48).c_str());
            }
        }
    }
    for (size_t i = 0; i < records.size(); i++) {
        if (!records[i].clientClosed) Mismatch(&report, "connection %u was not closed by the plug-in", (unsigned)i);
    }
    // With no pairing code, or without a whole greeting, the plug-in sends
    // nothing: no nonce, no proof, no request.
    if (e.sendsNothing && !records.empty() && (records[0].clientBytes != 0 || !records[0].request.empty())) {
        Mismatch(&report, "the plug-in sent %d handshake bytes and %u more with no code or greeting",
                 records[0].clientBytes, (unsigned)records[0].request.size());
    }

    CompareProgress(&report, c, e, progress, result, expectedResult);

    if (c.op == HostileGet) {
        std::string now;
        int present = ReadBytes(target, &now);
        if (result == ResultOk || (result == ResultReadError && e.transferOk && (c.copyFlags & CopyMove))) {
            if (!present || now != e.content) {
                Mismatch(&report, "target %s, %u bytes, expected %u bytes", present ? "differs" : "missing",
                         (unsigned)now.size(), (unsigned)e.content.size());
            }
            if (present && e.fileTime != 0) {
                HANDLE f = CreateFileW(target.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
                FILETIME ft = {0, 0};
                if (f != INVALID_HANDLE_VALUE) {
                    GetFileTime(f, NULL, NULL, &ft);
                    CloseHandle(f);
                }
                uint64_t value = ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
                if (value != e.fileTime) Mismatch(&report, "target time %llx, expected %llx",
                                                  (unsigned long long)value, (unsigned long long)e.fileTime);
            }
        } else if (c.targetExists) {
            if (!present || now != c.oldContent) Mismatch(&report, "the old target was changed");
        } else if (present) {
            Mismatch(&report, "a failed download left a target of %u bytes", (unsigned)now.size());
        }
    }
    if (c.op == HostilePut) {
        int kept = PathExists(source);
        int gone = result == ResultOk && (c.copyFlags & CopyMove);
        if (kept == gone) Mismatch(&report, "local file %s after result %d", kept ? "kept" : "deleted", result);
    }
    if (c.op == HostileAddPhone) {
        std::wstring expectedBuffer = result == ExecOpenPath ? L"\\" + e.greetedName : c.remotePath;
        if (expectedBuffer != remoteBuffer.data()) {
            Mismatch(&report, "path buffer \"%s\", expected \"%s\"", Short(remoteBuffer.data()).c_str(),
                     Short(expectedBuffer).c_str());
        }
        if (!e.greetedName.empty()) {
            std::wstring stored = HostReadIni(h, e.greetedName.c_str(), L"address");
            if (stored != Widen(w->address.c_str())) {
                Mismatch(&report, "address under [%s] is \"%s\"", Short(e.greetedName).c_str(), Short(stored).c_str());
            }
            WritePrivateProfileStringW(e.greetedName.c_str(), NULL, NULL, h->iniPath.c_str());
        }
    }
    std::vector<std::wstring> parts = FindPartFiles(w->folder);
    if (!parts.empty()) {
        Mismatch(&report, "%u .part files left, first %s", (unsigned)parts.size(), Short(parts[0]).c_str());
        for (const std::wstring& p : parts) DeleteFileW(p.c_str());
    }
    if (took > 20000u + (DWORD)c.slowMs * 2000u) Mismatch(&report, "the call took %lu ms", (unsigned long)took);

    w->cases++;
    w->perOp[c.op]++;
    w->outcomes[e.outcome]++;
    if (report.mismatches.empty()) return 1;
    w->failures++;
    std::string text = DescribeCase(c, caseIndex);
    for (const std::string& m : report.mismatches) text += "    " + m + "\n";
    printf("%s", text.c_str());
    return 0;
}

// ---- Workers and batches ----

int SetUpHostileWorker(HostileWorker* w, const std::wstring& folder, const std::string& address,
                       const std::wstring& phoneName, int pluginNr) {
    int index = w->index;
    *w = HostileWorker();
    w->index = index;
    w->address = address;
    w->phoneName = phoneName;
    w->code = "K" + std::to_string(pluginNr) + "Z" + std::to_string(index) + "Q7";
    w->folder = folder;
    if (!HostLoadOwnWithPhone(&w->host, (folder + L"\\dll").c_str(), pluginNr, phoneName.c_str(), address.c_str(),
                              Widen(w->code.c_str()).c_str())) {
        return 0;
    }
    w->codeInIni = 1;
    return 1;
}

enum { BatchCases = 32 };

struct BatchRun {
    HostileWorker* worker;
    int workerCount;
    uint64_t runSeed;
    long first;   // number of the first case of the run
    long begin;   // offset of this batch in the run
    long end;     // offset after this batch
    long only;
    HostileMix mix;
};

static DWORD WINAPI RunBatch(void* argument) {
    BatchRun* run = (BatchRun*)argument;
    for (long i = run->begin + run->worker->index; i < run->end; i += run->workerCount) {
        uint64_t caseIndex = (uint64_t)(run->first + i);
        if (run->only >= 0 && (long)caseIndex != run->only) continue;
        HostileCase c;
        GenerateHostileCase(CaseSeed(run->runSeed, caseIndex), *run->worker, run->mix, &c);
        RunHostileCase(run->worker, c, caseIndex);
    }
    return 0;
}

long RunHostileCases(HostileWorker* workers, int workerCount, uint64_t runSeed, long first, long count, long only,
                     const HostileMix& mix) {
    std::vector<BatchRun> runs((size_t)workerCount);
    std::vector<HANDLE> threads((size_t)workerCount);
    DWORD start = GetTickCount();
    int corrupt = 0;
    for (long begin = 0; begin < count && !corrupt; begin += BatchCases * workerCount) {
        long end = begin + BatchCases * workerCount;
        if (end > count) end = count;
        for (int i = 0; i < workerCount; i++) {
            BatchRun run = {&workers[i], workerCount, runSeed, first, begin, end, only, mix};
            runs[i] = run;
            threads[i] = CreateThread(NULL, 0, RunBatch, &runs[i], 0, NULL);
            if (threads[i] == NULL) RunBatch(&runs[i]);
        }
        for (int i = 0; i < workerCount; i++) {
            if (threads[i] == NULL) continue;
            WaitForSingleObject(threads[i], INFINITE);
            CloseHandle(threads[i]);
        }
        if (ValidateHeaps() != 0) {
            printf("  heaps corrupt after the batch of cases %ld to %ld\n", first + begin, first + end - 1);
            corrupt = 1;
        }
    }
    long cases = 0, failures = 0, longest = 0, perOp[HostileOpCount] = {0}, outcomes[3] = {0}, cancels[3] = {0};
    for (int i = 0; i < workerCount; i++) {
        cases += workers[i].cases;
        failures += workers[i].failures;
        if (workers[i].longest > longest) longest = workers[i].longest;
        for (int op = 0; op < HostileOpCount; op++) perOp[op] += workers[i].perOp[op];
        for (int o = 0; o < 3; o++) outcomes[o] += workers[i].outcomes[o];
        for (int k = 0; k < 3; k++) cancels[k] += workers[i].cancels[k];
    }
    printf("  %ld cases in %lu ms on %d workers, %ld failed, longest call %ld ms\n", cases,
           (unsigned long)Elapsed(start), workerCount, failures, longest);
    printf("  by operation:");
    for (int op = 0; op < HostileOpCount; op++) printf(" %s %ld", HostileOpName(op), perOp[op]);
    printf("\n  handshake: %ld unreachable, %ld pairing failed, %ld done\n", outcomes[0], outcomes[1], outcomes[2]);
    printf("  later cancels of get and put: %ld in the content, %ld at the final report, %ld never reached\n",
           cancels[0], cancels[1], cancels[2]);
    return corrupt ? -1 : failures;
}
