// Discovery against a scripted native responder in the test namespace, and
// the choice of directed broadcast addresses from interface records.
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>
#include <vector>

#include "discovery/discovery.h"
#include "responder_client.h"
#include "test_helpers.h"
#include "vtest.h"

// Sockets from the first test on, whichever runs first.
[[maybe_unused]] static const int winsockStarted = WinsockStart();

static Responder responder;
// -1 means not tried yet; afterwards it holds StartResponder's result. A failed start is
// remembered too, so later tests fail at once instead of trying again.
static int responderReady = -1;

// One responder for the whole program: starting it costs more than a case.
static int NeedResponder(void) {
    if (responderReady < 0) responderReady = StartResponder(&responder);
    return responderReady;
}

static std::string Source(int host) { return "10.213.0." + std::to_string(host); }

struct ExpectedPhone {
    std::wstring name;
    std::string address;
};

// Passes only if the count, the order, and each name and address agree. On a mismatch it prints
// both lists in full.
static void CheckPhones(const char* label, const PhoneAddress* phones, int count,
                        const std::vector<ExpectedPhone>& expected) {
    // The count is compared first, and the loop runs only while same holds, so expected is not
    // indexed past its end.
    int same = count == (int)expected.size();
    for (int i = 0; same && i < count; i++) {
        same = expected[i].name == phones[i].name && expected[i].address == phones[i].address;
    }
    if (same) return;
    // The line reported is this one for every caller, so the label is what identifies the failing
    // case.
    VTestFail(__FILE__, __LINE__, label);
    for (int i = 0; i < count; i++) printf("    got %ls at %s\n", phones[i].name, phones[i].address);
    for (const ExpectedPhone& e : expected) printf("    expected %ls at %s\n", e.name.c_str(), e.address.c_str());
}

// A reply counts only if it starts with "VTR1!" and is 6 to 127 bytes long. Its name ends at the
// first zero byte, has unsafe characters replaced, and becomes "phone" when empty or longer than
// 63 UTF-16 units. A name already listed, ignoring case, is dropped.
TEST(RepliesAreCheckedNamedAndCollectedInArrivalOrder) {
    REQUIRE(NeedResponder());
    // ReplyFor puts five bytes in front of the name: 5 + 60 + 62 is 127 and 5 + 4 + 119 is 128.
    // Both names are short once cut at the zero byte, so only the datagram's size separates the
    // two.
    std::string longest127 = ReplyFor(std::string(60, 'n') + std::string(62, '\0'));
    std::string over128 = ReplyFor("Long" + std::string(119, '\0'));
    REQUIRE(longest127.size() == 127 && over128.size() == 128);
    // 61 two-byte characters: 122 bytes but 61 units, kept whole.
    std::string e61;
    // With the five bytes in front this makes 127, so it is also the longest datagram accepted.
    for (int i = 0; i < 61; i++) e61 += "\xC3\xA9";
    // U+1F600: four bytes, two UTF-16 units.
    const std::string grin = "\xF0\x9F\x98\x80";

    struct Case {
        const char* label;
        std::vector<ScriptedReply> replies;
        // Handed to ArmResponder; set only for the phone that answers both the limited and the
        // directed query, which must still give one entry.
        int everyQuery;
        std::vector<ExpectedPhone> expected;
    };
    // In the surrogate pair case 61 letters plus two units make 63 and fit, while 62 plus two make
    // 64, and the whole name is replaced rather than cut in the middle of the pair. The name
    // starting with a zero byte is built with an explicit length, because otherwise the literal
    // would be empty and the "abc" behind the zero would not be sent.
    std::vector<Case> cases = {
        {"several names keep arrival order",
         {{Source(12), ReplyFor("Gamma"), 0}, {Source(10), ReplyFor("Alpha"), 0}, {Source(11), ReplyFor("Beta"), 0}},
         0,
         {{L"Gamma", Source(12)}, {L"Alpha", Source(10)}, {L"Beta", Source(11)}}},
        {"foreign datagrams first do not end the window",
         {{Source(10), "VTR2!Other", 0},
          {Source(11), "XTR1!Foo", 0},
          {Source(12), "VTR1?Bar", 0},
          {Source(13), "", 0},
          {Source(14), ReplyFor("Good"), 0}},
         0,
         {{L"Good", Source(14)}}},
        {"five bytes ignored, six accepted",
         {{Source(10), "VTR1!", 0}, {Source(11), ReplyFor("x"), 0}},
         0,
         {{L"x", Source(11)}}},
        {"128 bytes ignored, 127 accepted and the name ends at a zero byte",
         {{Source(10), over128, 0}, {Source(11), longest127, 0}},
         0,
         {{std::wstring(60, L'n'), Source(11)}}},
        {"63 characters kept, 64 become phone",
         {{Source(10), ReplyFor(std::string(63, 'a')), 0}, {Source(11), ReplyFor(std::string(64, 'b')), 0}},
         0,
         {{std::wstring(63, L'a'), Source(10)}, {L"phone", Source(11)}}},
        {"an empty name becomes phone",
         {{Source(10), ReplyFor(std::string("\0abc", 4)), 0}},
         0,
         {{L"phone", Source(10)}}},
        {"brackets, colons and equals signs made safe",
         {{Source(10), ReplyFor("[Office]:2"), 0}, {Source(11), ReplyFor("a=b"), 0}},
         0,
         {{L"_Office__2", Source(10)}, {L"a_b", Source(11)}}},
        {"names differing in case: the first reply wins",
         {{Source(10), ReplyFor("Pixel"), 0}, {Source(11), ReplyFor("PIXEL"), 0}, {Source(12), ReplyFor("pixel 2"), 0}},
         0,
         {{L"Pixel", Source(10)}, {L"pixel 2", Source(12)}}},
        {"UTF-8 names counted in UTF-16 units",
         {{Source(10), ReplyFor("T\xC3\xA9l\xC3\xA9phone"), 0}, {Source(11), ReplyFor(e61), 0}},
         0,
         {{L"T\u00e9l\u00e9phone", Source(10)}, {std::wstring(61, L'\u00e9'), Source(11)}}},
        {"a pair that ends at the 63rd unit kept, one that needs the 64th becomes phone",
         {{Source(10), ReplyFor(std::string(61, 'a') + grin), 0}, {Source(11), ReplyFor(std::string(62, 'b') + grin), 0}},
         0,
         {{std::wstring(61, L'a') + L"\U0001F600", Source(10)}, {L"phone", Source(11)}}},
        {"a phone that hears both queries is listed once",
         {{Source(10), ReplyFor("Twice"), 0}},
         1,
         {{L"Twice", Source(10)}}},
    };
    // 33 phones: the 33rd is ignored.
    Case many = {"33 phones, 32 listed", {}, 0, {}};
    for (int i = 0; i < 33; i++) {
        char name[8];
        snprintf(name, sizeof name, "P%02d", i + 1);
        many.replies.push_back({Source(10 + i), ReplyFor(name), 0});
        // Widens the three characters of the name one by one, which works because they are ASCII.
        if (i < 32) many.expected.push_back({std::wstring(name, name + 3), Source(10 + i)});
    }
    cases.push_back(many);

    for (const Case& c : cases) {
        // The responder has to be armed before DiscoverPhones sends its first query, because the
        // replies are triggered by that query.
        REQUIRE(ArmResponder(&responder, c.replies, 1, c.everyQuery));
        // DiscoverPhones is given no array size, so the array must have room for MaxPhones
        // entries.
        PhoneAddress phones[MaxPhones];
        int count = DiscoverPhones(phones);
        std::vector<SeenQuery> seen = ReportResponder(&responder);
        CheckPhones(c.label, phones, count, c.expected);
    }
}

// Each comparison adds 0 or 1. A query to the limited broadcast address goes out once per round,
// so counting those also gives the number of rounds.
static int CountTo(const std::vector<SeenQuery>& seen, const char* destination) {
    int n = 0;
    for (const SeenQuery& q : seen) n += q.destination == destination;
    return n;
}

TEST(QueriesGoToTheLimitedAndEachDirectedBroadcastOnly) {
    REQUIRE(NeedResponder());
    // Trigger 0 matches no query, so both windows pass without an answer and all the queries of a
    // full search are seen.
    REQUIRE(ArmResponder(&responder, {}, 0));
    PhoneAddress phones[MaxPhones];
    CHECK_EQ(DiscoverPhones(phones), 0);
    std::vector<SeenQuery> seen = ReportResponder(&responder);
    // Nobody answered: two rounds, each to 255.255.255.255 and to v0's
    // 10.213.0.1/24. Loopback (127.255.255.255) and the down link d0
    // (10.213.9.255) get nothing.
    CHECK_EQ(CountTo(seen, "255.255.255.255"), 2);
    CHECK_EQ(CountTo(seen, "10.213.0.255"), 2);
    // Two plus two already make four, so this total rules out a query to any other address.
    CHECK_EQ((int)seen.size(), 4);
    for (const SeenQuery& q : seen) {
        CHECK_STR(q.bytes.c_str(), "VTR1?");
        if (q.destination != "255.255.255.255" && q.destination != "10.213.0.255") {
            printf("  unexpected query to %s\n", q.destination.c_str());
        }
        // Every query leaves from the one socket whose port the replies go to.
        CHECK_EQ(q.port, seen[0].port);
    }
}

// The second round is a fallback: a reply at any time in the first window, even 180 ms late, must
// prevent it. With trigger 2 the first query gets no answer, so the phone is found only after a
// second one has gone out.
TEST(SecondRoundOnlyWhenTheFirstWindowStaysEmpty) {
    REQUIRE(NeedResponder());
    struct Case {
        const char* label;
        int triggerQuery;  // which query to 255.255.255.255 is answered
        int delayMs;
        int expectedPhones;
        int expectedRounds;
    };
    const Case cases[] = {
        {"answered at once", 1, 0, 1, 1},
        // Waits that time out with nothing received do not end the window.
        {"answered late in the first window", 1, 180, 1, 1},
        {"answered only in the second round", 2, 0, 1, 2},
        {"never answered", 0, 0, 0, 2},
    };
    for (const Case& c : cases) {
        REQUIRE(ArmResponder(&responder, {{Source(20), ReplyFor("Late"), c.delayMs}}, c.triggerQuery));
        PhoneAddress phones[MaxPhones];
        int count = DiscoverPhones(phones);
        std::vector<SeenQuery> seen = ReportResponder(&responder);
        // Counts only the limited broadcast, because each round also sends to the directed address
        // and the total would be twice as high.
        int rounds = CountTo(seen, "255.255.255.255");
        if (count != c.expectedPhones || rounds != c.expectedRounds) {
            VTestFail(__FILE__, __LINE__, c.label);
            printf("    %d phones, %d rounds; expected %d and %d\n", count, rounds, c.expectedPhones, c.expectedRounds);
        }
        // phones[0] is looked at only when an entry was reported; otherwise the array is
        // uninitialized.
        if (count == 1) CHECK_STR(phones[0].address, Source(20).c_str());
    }
}

// An interface record as SIO_GET_INTERFACE_LIST returns it.
static void PutRecord(std::vector<char>* list, ULONG flags, const char* address, const char* mask,
                      const char* broadcast) {
    INTERFACE_INFO record;
    // Clears the ports and the unused parts of the address unions, which would otherwise hold
    // stack contents.
    memset(&record, 0, sizeof record);
    record.iiFlags = flags;
    record.iiAddress.AddressIn.sin_family = AF_INET;
    record.iiAddress.AddressIn.sin_addr.s_addr = inet_addr(address);
    record.iiNetmask.AddressIn.sin_family = AF_INET;
    record.iiNetmask.AddressIn.sin_addr.s_addr = inet_addr(mask);
    record.iiBroadcastAddress.AddressIn.sin_family = AF_INET;
    record.iiBroadcastAddress.AddressIn.sin_addr.s_addr = inet_addr(broadcast);
    const char* bytes = (const char*)&record;
    // Appends the raw bytes, so the records lie back to back in one buffer, and the byte count
    // tells how many there are.
    list->insert(list->end(), bytes, bytes + sizeof record);
}

TEST(DirectedBroadcastFromAddressAndNetmaskOfActiveInterfaces) {
    struct Record {
        ULONG flags;
        const char* address;
        const char* mask;
        const char* broadcast;  // the record's own field, which must not be used
    };
    struct Case {
        const char* label;
        std::vector<Record> records;
        // Added to the list's size in bytes; a negative value makes the last record incomplete.
        int extraBytes;  // a cut record at the end
        int maxTargets;
        std::vector<const char*> expected;
    };
    const ULONG up = IFF_UP, loopback = IFF_LOOPBACK, broadcastFlag = IFF_BROADCAST;
    const std::vector<Case> cases = {
        {"up /24", {{up | broadcastFlag, "192.168.1.20", "255.255.255.0", "0.0.0.0"}}, 0, 8, {"192.168.1.255"}},
        {"broadcast field ignored",
         {{up | broadcastFlag, "10.1.2.3", "255.255.0.0", "10.1.2.255"}},
         0,
         8,
         {"10.1.255.255"}},
        {"loopback and down skipped, list order kept",
         {{up | loopback, "127.0.0.1", "255.0.0.0", "0.0.0.0"},
          {up | broadcastFlag, "10.213.0.1", "255.255.255.0", "10.213.0.255"},
          {broadcastFlag | 0x10, "10.213.9.1", "255.255.255.0", "10.213.9.255"},
          {up, "172.16.5.9", "255.240.0.0", "0.0.0.0"}},
         0,
         8,
         {"10.213.0.255", "172.31.255.255"}},
        {"up and loopback bits alone decide", {{loopback, "10.0.0.1", "255.0.0.0", "0.0.0.0"}}, 0, 8, {}},
        {"a cut record is not read",
         {{up, "192.168.7.1", "255.255.255.0", "0.0.0.0"}, {up, "192.168.8.1", "255.255.255.0", "0.0.0.0"}},
         -40,
         8,
         {"192.168.7.255"}},
        {"host mask", {{up, "10.9.8.7", "255.255.255.255", "0.0.0.0"}}, 0, 8, {"10.9.8.7"}},
        {"no more than asked for",
         {{up, "10.1.0.1", "255.255.0.0", "0.0.0.0"}, {up, "10.2.0.1", "255.255.0.0", "0.0.0.0"}},
         0,
         1,
         {"10.1.255.255"}},
        {"empty list", {}, 0, 8, {}},
    };
    for (const Case& c : cases) {
        std::vector<char> list;
        for (const Record& r : c.records) PutRecord(&list, r.flags, r.address, r.mask, r.broadcast);
        // The sum is made in signed int so that a negative extraBytes shortens the list, and only
        // then converted.
        DWORD bytes = (DWORD)((int)list.size() + c.extraBytes);
        // Room for eight targets, so no case may set maxTargets higher.
        ULONG targets[8] = {0};
        int n = DirectedBroadcastTargets(list.data(), bytes, targets, c.maxTargets);
        std::string got, expected;
        for (int i = 0; i < n; i++) {
            in_addr a;
            a.s_addr = targets[i];
            // inet_ntoa reuses its buffer, so the text is copied before the next call overwrites
            // it.
            got += std::string(inet_ntoa(a)) + " ";
        }
        for (const char* e : c.expected) expected += std::string(e) + " ";
        // Comparing the joined text checks the number, the order and the values of the targets in
        // one step.
        if (got != expected) {
            VTestFail(__FILE__, __LINE__, c.label);
            printf("    got [%s], expected [%s]\n", got.c_str(), expected.c_str());
        }
    }
}
