// Phone folders through the DLL against the scripted test phone on 127.0.7.1.
#include <string>
#include <vector>

#include "connection/protocol.h"
#include "listing_support.h"
#include "test_host.h"
#include "test_phone.h"
#include "vtest.h"

static const char* const PhoneIp = "127.0.7.1";
static const wchar_t* const PhoneIpW = L"127.0.7.1";
// Where the phone's millisecond times start as a FILETIME. FILETIME counts steps of 100 ns, so a
// phone time of 1 is expected as Epoch + 10000.
static const uint64_t Epoch = 116444736000000000ULL;
// Expected last-write value of an entry whose phone time is 0, in place of Epoch itself.
static const uint64_t NoTime = 0xFFFFFFFFFFFFFFFEULL;

struct Entry {
    std::string name;  // UTF-8 as the phone sends it
    // 0 is expected back as a file (attributes 0x80), 1 and 2 as folders (0x10).
    unsigned char kind;
    uint64_t size;
    uint64_t time;
};

// How ServeList finishes after the scripted entries. DropAfterEntries has no branch of its own
// there: the handler just returns without sending an end marker.
enum StreamEnd { EndMarker, BadMarker, DropAfterEntries, DropInsideEntry, DropBeforeStatus };

// What the phone answers to the list request, and what it received.
struct ListScript {
    // The defaults describe an empty folder, answered completely: status OK, no entries, then the
    // end marker.
    int status = StatusOk;
    std::string message;
    std::vector<Entry> entries;
    StreamEnd end = EndMarker;
    // The code arrives as an unsigned byte, so -1 can only mean that no request was read.
    int requestCode = -1;
    std::string path;
    int requestRead = 0;
};

// Serves one list request from the ListScript in context and writes back what it received. A send
// that fails ends the reply at once.
static void ServeList(SOCKET s, void* context) {
    ListScript* script = (ListScript*)context;
    unsigned char code = 0;
    if (!TestPhoneRecvRequest(s, &code, &script->path)) return;
    script->requestCode = code;
    script->requestRead = 1;
    // Checked after the request is recorded, so a test can tell a connection lost before the
    // status from a phone that was never asked.
    if (script->end == DropBeforeStatus) return;
    // With any other status the reply ends here: the message has been sent and no entries or end
    // marker follow.
    if (!TestPhoneSendStatus(s, script->status, script->message) || script->status != StatusOk) return;
    for (const Entry& e : script->entries) {
        if (!TestPhoneSendByte(s, 1) || !TestPhoneSendString(s, e.name) || !TestPhoneSendByte(s, e.kind) ||
            !TestPhoneSendU64(s, e.size) || !TestPhoneSendU64(s, e.time)) {
            return;
        }
    }
    if (script->end == EndMarker) TestPhoneSendByte(s, 0);
    if (script->end == BadMarker) TestPhoneSendByte(s, 2);
    // The entry gets its marker and name, but its kind, size and time never follow.
    if (script->end == DropInsideEntry) {
        TestPhoneSendByte(s, 1);
        TestPhoneSendString(s, "half.txt");
    }
}

// A host whose settings know "Phone A" at the test phone with code ABC123.
static int LoadHost(TestHost* host, const wchar_t* code = L"ABC123") {
    if (!LoadListingHost(host)) return 0;
    HostInit(host);
    // Drops the calls recorded during loading and HostInit, so that tests asserting an empty call
    // list see only what the listing caused.
    HostResetCalls();
    HostWriteIni(host, L"Phone A", L"address", PhoneIpW);
    // NULL leaves the phone remembered by address alone, which is how the pairing test gets a
    // phone without a code.
    if (code != NULL) HostWriteIni(host, L"Phone A", L"code", code);
    return 1;
}

// Address, name and code have to agree with what LoadHost writes, or the default host would not
// find or pair with this phone.
static TestPhone* StartPhone(TestPhoneHandler handler, void* context, int connections = 1) {
    return TestPhoneStart(TestPhoneScriptFor(PhoneIp, "Phone A", "ABC123", connections, handler, context));
}

// Lists path of a freshly loaded host against a phone whose handler serves
// the list request.
static HostListing ListServedBy(TestPhoneHandler handler, void* context, const wchar_t* path) {
    TestHost host;
    // Value-initialised, so a host or phone that fails to start gives opened 0 and error 0. That
    // differs from the plug-in's own failures, which the tests expect to carry a specific error
    // code.
    HostListing listing = HostListing();
    if (!LoadHost(&host)) return listing;
    TestPhone* phone = StartPhone(handler, context);
    if (phone == NULL) return listing;
    listing = ListThroughHost(&host, path);
    // The phone is finished before the caller looks at the script its handler filled in.
    TestPhoneFinish(phone);
    HostUnload(&host);
    return listing;
}

static HostListing ListWith(ListScript* script, const wchar_t* path) { return ListServedBy(ServeList, script, path); }

static std::string Repeat(const std::string& unit, int times) {
    std::string text;
    for (int i = 0; i < times; i++) text += unit;
    return text;
}

// Of the 26 entries sent, ten must come back, in the order sent. cFileName has room for 260 UTF-16
// units including the terminator, so the longest usable name has 259. The limit counts units, not
// bytes: 259 times e passes with 518 bytes, and 129 smiles plus x make 2 * 129 + 1 = 259 units and
// pass, while 130 smiles make 260 and are skipped, not shortened.
TEST(EntriesAreListedWithKindSizeAndTimeAndUnusableNamesSkipped) {
    const std::string e = "\xC3\xA9";                // one UTF-16 unit, two bytes
    const std::string smile = "\xF0\x9F\x98\x80";   // two UTF-16 units, four bytes
    ListScript script;
    script.entries = {
        {"DCIM", 1, 0, 1700000000000ULL},
        {"video.mp4", 0, 5368709123ULL, 1},
        {"notime.txt", 0, 7, 0},
        {"Music", 2, 0, 0},
        {".", 1, 0, 0},
        {"..", 1, 0, 0},
        {"a/b", 0, 1, 0},
        {"a\\b", 0, 1, 0},
        {"", 0, 1, 0},
        {std::string(259, 'K'), 0, 259, 0},
        {std::string(260, 'L'), 0, 260, 0},
        {Repeat(e, 259), 0, 518, 0},
        {Repeat(e, 260), 0, 520, 0},
        {Repeat(smile, 129) + "x", 0, 517, 0},
        {Repeat(smile, 130), 0, 520, 0},
        {std::string(1500, 'M'), 0, 1500, 0},
        {"\xC3\x9C" "ber.txt", 0, 3, 2},
        {std::string("a.txt\0hidden", 12), 0, 5, 0},  // would be listed as a.txt
        {"bad\xFF" "byte", 0, 1, 0},                 // would be listed with U+FFFD
        {"\xED\xA0\x80", 0, 1, 0},                   // an encoded surrogate
        {"a.txt:x", 0, 1, 0},                         // a stream of a.txt
        {"nul", 0, 1, 0},                             // the null device
        {"Com1.log", 0, 1, 0},
        {"trail.", 0, 1, 0},
        {"nulx", 0, 6, 0},
        {"last", 0, 4, 0},
    };
    HostListing listing = ListWith(&script, L"\\Phone A");
    REQUIRE(listing.opened);
    CHECK_EQ(script.requestCode, ReqList);
    CHECK_STR(script.path.c_str(), "/");

    struct Expected {
        std::wstring name;
        DWORD attributes;
        uint64_t size;
        uint64_t time;
    };
    std::wstring smiles;
    for (int i = 0; i < 129; i++) smiles += L"\xD83D\xDE00";
    // The video's size needs both halves of the record: 5368709123 is 1 in nFileSizeHigh and
    // 1073741827 in nFileSizeLow. The entry nulx shows that only the exact device name is skipped,
    // and last that the listing goes on after a run of skipped entries.
    const std::vector<Expected> expected = {
        {L"DCIM", 0x10, 0, Epoch + 1700000000000ULL * 10000},
        {L"video.mp4", 0x80, 5368709123ULL, Epoch + 10000},
        {L"notime.txt", 0x80, 7, NoTime},
        {L"Music", 0x10, 0, NoTime},
        {std::wstring(259, L'K'), 0x80, 259, NoTime},
        {std::wstring(259, L'\u00e9'), 0x80, 518, NoTime},
        {smiles + L"x", 0x80, 517, NoTime},
        {L"\u00dcber.txt", 0x80, 3, Epoch + 20000},
        {L"nulx", 0x80, 6, NoTime},
        {L"last", 0x80, 4, NoTime},
    };
    // The counts are compared first, so the loop cannot index past the records; it stops at the
    // first difference.
    int same = listing.records.size() == expected.size();
    for (size_t i = 0; same && i < expected.size(); i++) {
        const WIN32_FIND_DATAW& r = listing.records[i];
        same = expected[i].name == r.cFileName && r.dwFileAttributes == expected[i].attributes &&
               SizeOf(r) == expected[i].size && TimeOf(r) == expected[i].time;
        if (!same) printf("    record %d differs\n", (int)i);
    }
    if (!same) {
        VTestFail(__FILE__, __LINE__, "listed entries");
        PrintNames("got", NamesOf(listing));
    }
    CHECK_EQ(listing.nextAfterEnd, 0);
    // Skipping a name must be silent, with no log line and no dialog.
    CHECK(HostCalls().empty());
}

// The first component is the phone's name and is removed; the rest goes out as UTF-8 with
// backslashes turned into slashes. Leading separators before the name do not matter, but doubled
// and trailing ones after it are kept: \\Phone A\\DCIM becomes //DCIM, not /DCIM. A bare phone
// name becomes /.
TEST(PhonePathOfTheListedFolderGoesOnTheWire) {
    struct Case {
        const wchar_t* hostPath;
        const char* phonePath;
    };
    const Case cases[] = {
        {L"\\Phone A", "/"},
        {L"\\Phone A\\", "/"},
        {L"\\Phone A\\DCIM", "/DCIM"},
        {L"\\Phone A\\DCIM\\", "/DCIM/"},
        {L"\\\\Phone A\\\\DCIM", "//DCIM"},
        {L"\\Phone A\\DCIM\\\\x", "/DCIM//x"},
        {L"Phone A\\DCIM", "/DCIM"},
        {L"\\Phone A\\Fotos \u00dc", "/Fotos \xC3\x9C"},
    };
    for (const Case& c : cases) {
        ListScript script;  // an empty folder
        HostListing listing = ListWith(&script, c.hostPath);
        // A complete listing without entries: no handle, "no more files".
        CHECK(!listing.opened);
        // Distinguishes an empty folder from a failed listing, which reports ERROR_PATH_NOT_FOUND
        // instead.
        CHECK_EQ(listing.error, ERROR_NO_MORE_FILES);
        CHECK_EQ(script.requestCode, ReqList);
        if (script.path != c.phonePath) {
            VTestFail(__FILE__, __LINE__, "phone path");
            printf("    %ls sent [%s], expected [%s]\n", c.hostPath, script.path.c_str(), c.phonePath);
        }
    }
}

// Entries received before a failure must not surface as a shorter folder, so even ten complete
// entries without an end marker give no handle. None of the cases may open a dialog. A status
// message is expected in the log except for StatusExists, and a reply that breaks off after status
// OK is expected to log nothing.
TEST(FailedListingsAreDroppedWholeWithPathNotFound) {
    std::vector<Entry> ten;
    for (int i = 0; i < 10; i++) ten.push_back({"f" + std::to_string(i), 0, (uint64_t)i, 0});
    std::vector<Entry> five(ten.begin(), ten.begin() + 5);
    struct Case {
        const char* label;
        int status;
        std::string message;
        std::vector<Entry> entries;
        StreamEnd end;
        std::vector<std::wstring> log;
    };
    const std::vector<Case> cases = {
        {"marker 2 after five entries", StatusOk, "", five, BadMarker, {}},
        {"connection dropped after ten entries", StatusOk, "", ten, DropAfterEntries, {}},
        {"connection dropped inside an entry", StatusOk, "", five, DropInsideEntry, {}},
        {"status not found", StatusNotFound, "No such folder", {}, EndMarker, {L"No such folder"}},
        {"status of the phone's own", 9, "Storage busy", {}, EndMarker, {L"Storage busy"}},
        {"status exists is not logged", StatusExists, "exists", {}, EndMarker, {}},
        {"connection lost before the status", StatusOk, "", {}, DropBeforeStatus,
         {L"The connection to the phone was lost."}},
    };
    for (const Case& c : cases) {
        ListScript script;
        script.status = c.status;
        script.message = c.message;
        script.entries = c.entries;
        script.end = c.end;
        // LoadHost resets the calls only once the host has loaded; this keeps a failed load from
        // being judged by the previous case's log.
        HostResetCalls();
        HostListing listing = ListWith(&script, L"\\Phone A\\DCIM");
        std::vector<std::wstring> log = HostLogLines();
        int shown = (int)HostCallsOf(HostCallRequest).size();
        // requestRead must be set too; otherwise a phone that was never reached would pass as a
        // failed reply.
        if (listing.opened || listing.error != ERROR_PATH_NOT_FOUND || log != c.log || shown != 0 ||
            !script.requestRead) {
            VTestFail(__FILE__, __LINE__, c.label);
            printf("    opened %d, error %lu, %d log lines, %d dialogs\n", listing.opened, listing.error,
                   (int)log.size(), shown);
        }
    }
}

// The index is both in the name and in the size, so an entry lost, repeated or moved shows at the
// first position it disturbs. The counts include 256 and 512 and one more than each.
TEST(LongListingsAreListedWholeAndInOrder) {
    const int counts[] = {256, 257, 512, 513, 1500};
    for (int count : counts) {
        ListScript script;
        for (int i = 0; i < count; i++) script.entries.push_back({"item" + std::to_string(i), 0, (uint64_t)i, 0});
        HostListing listing = ListWith(&script, L"\\Phone A\\many");
        int same = listing.opened && (int)listing.records.size() == count;
        for (int i = 0; same && i < count; i++) {
            same = Widen(script.entries[(size_t)i].name.c_str()) == listing.records[(size_t)i].cFileName &&
                   SizeOf(listing.records[(size_t)i]) == (uint64_t)i;
        }
        if (!same) {
            VTestFail(__FILE__, __LINE__, "long listing");
            printf("    %d entries sent, %d listed\n", count, (int)listing.records.size());
        }
    }
}

// The reply as the phone's bytes, sent in chosen pieces with a pause after
// each, so that the plug-in's receives end where a case wants them to.
struct RawReply {
    std::string bytes;
    // Their sum must not exceed bytes.size(), because ServeRawReply sends each piece without
    // comparing it with what is left.
    std::vector<size_t> pieces;  // sizes of the first sends; the rest goes in one
    DWORD pauseMs = 0;
};

// Reads the request, a code byte and a path string, and ignores its content. The prepared bytes
// then go out as they are, so they have to include the status and the end marker.
static void ServeRawReply(SOCKET s, void* context) {
    RawReply* reply = (RawReply*)context;
    unsigned char code = 0;
    std::string path;
    if (!TestPhoneRecvByte(s, &code) || !TestPhoneRecvString(s, &path)) return;
    size_t at = 0;
    for (size_t piece : reply->pieces) {
        if (!TestPhoneSendAll(s, reply->bytes.data() + at, (int)piece)) return;
        at += piece;
        if (reply->pauseMs > 0) Sleep(reply->pauseMs);
    }
    if (at < reply->bytes.size()) TestPhoneSendAll(s, reply->bytes.data() + at, (int)(reply->bytes.size() - at));
}

static std::string EntryBytes(const Entry& e) {
    std::string b(1, '\x01');
    b += (char)(e.name.size() >> 8);
    b += (char)(e.name.size() & 0xFF);
    b += e.name;
    b += (char)e.kind;
    for (int i = 7; i >= 0; i--) b += (char)(e.size >> (8 * i));
    for (int i = 7; i >= 0; i--) b += (char)(e.time >> (8 * i));
    return b;
}

// Expects every entry to be listed and knows no special case for time 0, so entries passed here
// need usable names and a nonzero time.
static int SameEntries(const HostListing& listing, const std::vector<Entry>& entries) {
    if (!listing.opened || listing.records.size() != entries.size()) return 0;
    for (size_t i = 0; i < entries.size(); i++) {
        const WIN32_FIND_DATAW& r = listing.records[i];
        if (Widen(entries[i].name.c_str()) != r.cFileName || SizeOf(r) != entries[i].size ||
            TimeOf(r) != Epoch + entries[i].time * 10000 || r.dwFileAttributes != (entries[i].kind ? 0x10u : 0x80u)) {
            return 0;
        }
    }
    return 1;
}

// The listing reads through a receive buffer of 64 KiB; however the reply is
// cut into receives, the same entries come out, and nothing after the end
// marker counts.
TEST(ReplyIsListedTheSameHoweverItArrives) {
    // Has to equal the plug-in's receive buffer; with another size the cuts below would no longer
    // fall at the buffer's end.
    const size_t BufferSize = 65536;
    enum { FillerName = 100, FillerEntry = 20 + FillerName };
    // Offsets inside an entry where the buffer's end falls: the marker, the
    // second length byte, the name, the kind, the size, the time, the end.
    struct Straddle {
        const char* label;
        // Offset in a filler entry of the first byte that no longer fits. With 100-byte names the
        // kind is at 103, the size at 104 to 111 and the time at 112 to 119, so 107 cuts the size
        // after three bytes and 119 leaves out only the last byte of the time.
        size_t field;
    };
    static const Straddle straddles[] = {
        {"buffer ends before a marker", 0},   {"buffer ends after a marker", 1},
        {"buffer ends inside a name's length", 2}, {"buffer ends inside a name", 3 + FillerName / 2},
        {"buffer ends before a kind", 3 + FillerName}, {"buffer ends inside a size", 4 + FillerName + 3},
        {"buffer ends inside a time", 12 + FillerName + 7},
    };
    struct Case {
        std::string label;
        RawReply reply;
        std::vector<Entry> entries;
    };
    std::vector<Case> cases;
    for (const Straddle& st : straddles) {
        // A first entry of n0 bytes of name moves the filler entries so that
        // byte 65536 of the reply lands at offset st.field of one of them.
        size_t before = (BufferSize - 21 - st.field) / FillerEntry - 1;
        // The 21 is the status byte plus the first entry's 20 fixed bytes. For field 0, before is
        // 65515 / 120 - 1 = 544 and n0 is 65515 - 65280 = 235, and 21 + 235 + 544 * 120 is 65536
        // again. Taking one filler less than fits keeps n0 between 120 and 239: long enough for
        // the word first, and within the 259 units a listed name may have.
        size_t n0 = BufferSize - 21 - st.field - before * FillerEntry;
        Case c;
        c.label = st.label;
        c.entries.push_back({"first" + std::string(n0 - 5, 'f'), 0, n0, 1});
        // Fillers 0 to before - 1 lie wholly inside the buffer, the next one is cut, and two whole
        // ones follow to show that reading is back in step after the cut.
        for (size_t i = 0; i < before + 3; i++) {
            char head[16];
            snprintf(head, sizeof head, "%06u", (unsigned)i);
            // Six digits make each name unique, and 94 times x fill it to FillerName. A name of
            // another length would move the cut.
            c.entries.push_back({head + std::string(FillerName - 6, 'x'), (unsigned char)(i % 3), i * 4099,
                                 1700000000000ULL + i});
        }
        // The leading zero is the status, with no message after it; the zero added after the
        // entries is the end marker.
        c.reply.bytes = std::string(1, '\0');
        for (const Entry& e : c.entries) c.reply.bytes += EntryBytes(e);
        c.reply.bytes += '\0';
        // The first send ends exactly at the buffer's size, and the pause holds back the rest so
        // that it comes in a later receive.
        c.reply.pieces = {BufferSize};
        c.reply.pauseMs = 300;
        cases.push_back(c);
    }
    {
        Case c;
        c.label = "one byte per send";
        c.entries = {{"DCIM", 1, 0, 5}, {"IMG_0001.jpg", 0, 3145728, 1700000000000ULL}, {"z", 0, 1, 2}};
        c.reply.bytes = std::string(1, '\0');
        for (const Entry& e : c.entries) c.reply.bytes += EntryBytes(e);
        c.reply.bytes += '\0';
        // The reply has 1 + 24 + 32 + 21 + 1 = 79 bytes, so it goes out in 79 sends, with a pause
        // at every possible cut.
        c.reply.pieces.assign(c.reply.bytes.size(), 1);
        c.reply.pauseMs = 2;
        cases.push_back(c);
    }
    {
        // What follows the end marker would be a bad marker, an entry and a
        // status if it were read.
        Case c;
        c.label = "bytes after the end marker";
        c.entries = {{"a.txt", 0, 1, 1}, {"b", 1, 0, 2}};
        c.reply.bytes = std::string(1, '\0');
        for (const Entry& e : c.entries) c.reply.bytes += EntryBytes(e);
        c.reply.bytes += '\0';
        std::string after = std::string(1, '\x07') + EntryBytes({"ghost", 0, 9, 9}) + std::string(3000, '\x02');
        c.reply.bytes += after;
        cases.push_back(c);
        // push_back has copied the case, so changing c here makes a second one. In the first,
        // everything goes in one send; in this one the 3026 extra bytes follow 200 ms after the
        // end marker.
        c.label = "bytes after the end marker, sent later";
        c.reply.pieces = {c.reply.bytes.size() - after.size()};
        c.reply.pauseMs = 200;
        cases.push_back(c);
    }
    for (Case& c : cases) {
        HostListing listing = ListServedBy(ServeRawReply, &c.reply, L"\\Phone A\\DCIM");
        if (!SameEntries(listing, c.entries)) {
            VTestFail(__FILE__, __LINE__, c.label.c_str());
            printf("    opened %d, error %lu, %d of %d entries\n", listing.opened, listing.error,
                   (int)listing.records.size(), (int)c.entries.size());
        }
    }
}

// Compared with the request's text exactly; a prompt worded differently counts as another request
// and fails the case.
static const wchar_t* const PairingPrompt = L"Pairing code shown on the phone:";

// The phone's code is ABC123, and abc-123 and ABC 123 must both be accepted, so case, hyphens and
// spaces do not matter. A wrong answer leads to another prompt: with WRONG1 stored, nope and then
// ABC 123 make two prompts. Cancelling or answering with nothing ends the listing after one.
TEST(PairingCodeIsAskedForAtTheListing) {
    struct Case {
        const char* label;
        const wchar_t* storedCode;  // NULL: none
        std::vector<const wchar_t*> answers;  // then every prompt is cancelled
        int prompts;
        int listed;
    };
    const std::vector<Case> cases = {
        {"no code yet, right answer", NULL, {L"abc-123"}, 1, 1},
        {"wrong code kept, wrong answer, then the right one", L"WRONG1", {L"nope", L"ABC 123"}, 2, 1},
        {"prompt cancelled", NULL, {}, 1, 0},
        {"empty answer", L"WRONG1", {L""}, 1, 0},
    };
    for (const Case& c : cases) {
        TestHost host;
        REQUIRE(LoadHost(&host, c.storedCode));
        for (const wchar_t* answer : c.answers) HostQueueAnswer(answer);
        ListScript script;
        script.entries = {{"x", 0, 1, 0}};
        // The repeat listing below needs this phone as well, so it is not started with the default
        // of one connection.
        TestPhone* phone = StartPhone(ServeList, &script, 0);
        REQUIRE(phone != NULL);
        HostListing listing = ListThroughHost(&host, L"\\Phone A");
        std::vector<HostCall> requests = HostCallsOf(HostCallRequest);
        int prompts = 0, otherRequests = 0;
        for (const HostCall& r : requests) {
            // The prompt must also open with an empty answer field, so a stored code that was
            // wrong is not offered again.
            if (r.value == 0 && r.first == L"Vantrel" && r.second == PairingPrompt && r.maxLen == 64 &&
                r.answerOnEntry.empty()) {
                prompts++;
            } else {
                otherRequests++;
            }
        }
        int ok = prompts == c.prompts && otherRequests == 0 && HostLogLines().empty() &&
                 listing.opened == c.listed;
        // Only a refused listing has an error to compare; an opened one leaves it 0.
        if (!c.listed) ok = ok && listing.error == ERROR_PATH_NOT_FOUND;
        if (ok && c.listed) {
            // The code that worked is remembered, protected: no prompt next time.
            HostResetCalls();
            // Read before the second listing, so it shows what the first one stored.
            std::wstring stored = HostReadIni(&host, L"Phone A", L"code");
            HostListing again = ListThroughHost(&host, L"\\Phone A");
            // rfind limited to position 0 is a starts-with test: the stored code must carry the
            // protected prefix, not stand there as typed.
            ok = again.opened && HostCalls().empty() && stored.rfind(ProtectedCodePrefix, 0) == 0;
        }
        TestPhoneFinish(phone);
        if (!ok) {
            VTestFail(__FILE__, __LINE__, c.label);
            printf("    opened %d, %d prompts, %d other requests, %d log lines\n", listing.opened, prompts,
                   otherRequests, (int)HostLogLines().size());
        }
        HostUnload(&host);
    }
}

// The failure must appear once in the log and once as a dialog, both with the same text, while the
// caller gets the usual path error.
TEST(UnreachablePhoneIsShownOnceAndNotListed) {
    TestHost host;
    REQUIRE(LoadListingHost(&host));
    HostInit(&host);
    HostResetCalls();
    // Nothing listens there, and no phone of that name answers discovery.
    HostWriteIni(&host, L"Phone B", L"address", L"127.0.7.2");
    // With a code stored, a missing one cannot be what causes a request.
    HostWriteIni(&host, L"Phone B", L"code", L"ABC123");
    HostListing listing = ListThroughHost(&host, L"\\Phone B\\DCIM");
    CHECK(!listing.opened);
    CHECK_EQ(listing.error, ERROR_PATH_NOT_FOUND);
    const wchar_t* message =
        L"Phone B cannot be reached.\nStart the Vantrel app on the phone and check that it is on the same Wi-Fi.";
    std::vector<std::wstring> log = HostLogLines();
    // The counts are required before the first elements are read below.
    REQUIRE(log.size() == 1);
    CHECK_WSTR(log[0].c_str(), message);
    std::vector<HostCall> requests = HostCallsOf(HostCallRequest);
    REQUIRE(requests.size() == 1);
    CHECK_EQ(requests[0].value, 8);
    CHECK_WSTR(requests[0].second.c_str(), message);
    HostUnload(&host);
}

TEST(AFirstComponentLongerThanAPhoneNameIsNotListed) {
    // Its first 63 characters name a remembered phone that would answer.
    TestHost host;
    REQUIRE(LoadHost(&host));
    // The path below adds one more n, making 64 characters. If the plug-in cut the name to 63 it
    // would find this section and list the wrong phone.
    const std::wstring name63(63, L'n');
    HostWriteIni(&host, name63.c_str(), L"address", PhoneIpW);
    HostWriteIni(&host, name63.c_str(), L"code", L"ABC123");
    ListScript script;
    script.entries = {{"x", 0, 1, 0}};
    TestPhone* phone = StartPhone(ServeList, &script);
    REQUIRE(phone != NULL);
    HostListing listing = ListThroughHost(&host, (L"\\" + name63 + L"n\\DCIM").c_str());
    // Taken while the phone is still up. Zero connections shows that the name was refused before
    // anything was contacted, rather than tried and then failed.
    int accepted = TestPhoneAccepted(phone);
    TestPhoneFinish(phone);
    CHECK(!listing.opened);
    CHECK_EQ(listing.error, ERROR_PATH_NOT_FOUND);
    CHECK_EQ(accepted, 0);
    CHECK(HostCalls().empty());
    HostUnload(&host);
}
