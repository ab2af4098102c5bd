// Framing primitives over a real loopback connection.
#include <string.h>
#include <string>
#include <thread>
#include <vector>

#include "connection/protocol.h"
#include "connection/wire.h"
#include "host_state.h"
#include "socket_pair.h"
#include "vtest.h"

// Builds the string value by value, so zero bytes are kept, where a plain literal would end at the
// first one.
static std::string Bytes(std::initializer_list<int> values) {
    std::string s;
    for (int v : values) s += (char)v;
    return s;
}

// SendString puts a two-byte length, high byte first, before the text: 256 goes out as 01 00.
// 65535 is the largest length that fits; 65536 must fail before a single byte is sent, because a
// partial frame would upset whatever the receiver reads next.
TEST(send_string_frames_length_big_endian) {
    struct Case {
        size_t length;
        int expectOk;
        const char* header;  // first two bytes on the wire, or NULL when nothing may go out
    };
    static const Case cases[] = {
        {0, 1, "\x00\x00"}, {3, 1, "\x00\x03"}, {256, 1, "\x01\x00"}, {65535, 1, "\xFF\xFF"}, {65536, 0, NULL},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        REQUIRE(OpenSocketPair(&pair));
        std::string text(c.length, 'q');
        // A distinct last character shows up text that was cut or shifted, which a run of equal
        // letters could hide.
        if (c.length >= 3) text[c.length - 1] = 'z';
        std::string seen;
        // The peer reads at the same time, so a large string cannot fill the buffers.
        std::thread reader([&] { seen = PeerReadToEnd(&pair); });
        int ok = SendString(pair.plugin, text.c_str());
        // The reader returns only at the end of the stream. Without this shutdown, join would wait
        // for the peer's ten-second receive time-out.
        shutdown(pair.plugin, SD_SEND);
        reader.join();
        CHECK_EQ(ok, c.expectOk);
        if (c.header != NULL) {
            CHECK_EQ(seen.size(), c.length + 2);
            // Compared with memcmp because these headers can contain zero bytes, which would end a
            // string comparison early.
            CHECK(seen.size() >= 2 && memcmp(seen.data(), c.header, 2) == 0);
            CHECK(seen.substr(2) == text);
        } else {
            CHECK_EQ(seen.size(), 0);
        }
        CloseSocketPair(&pair);
    }
}

TEST(recv_string_keeps_what_fits_and_consumes_the_rest) {
    struct Case {
        size_t length;
        int capacity;
        size_t kept;
    };
    // The capacity includes the terminating zero, so at most capacity - 1 bytes are kept: 199
    // bytes fit in 200, while 200 bytes lose one. A capacity of 1 leaves only the terminator.
    // Cutting the text is not a failure, so RecvString returns 1 in each case.
    static const Case cases[] = {
        {0, 200, 0}, {1, 200, 1}, {199, 200, 199}, {200, 200, 199}, {300, 200, 199},
        {5000, 400, 399}, {65535, 1024, 1023}, {7, 1, 0},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        REQUIRE(OpenSocketPair(&pair));
        std::string text;
        for (size_t i = 0; i < c.length; i++) text += (char)('a' + i % 26);
        // The eight bytes after the string read as the number 256. If RecvString took too few or
        // too many bytes, RecvU64 would start at the wrong place and give another value.
        std::string stream = WireString(text) + Bytes({0, 0, 0, 0, 0, 0, 1, 0});
        // The longest stream is over 65535 bytes and may not fit in the socket buffers, so it is
        // sent while the main thread reads.
        std::thread writer([&] { PeerSend(&pair, stream, 1); });
        // The extra '#' bytes lie beyond the capacity passed to RecvString; the first of them
        // shows an overrun by even one byte, such as a misplaced terminator.
        std::vector<char> buffer(c.capacity + 8, '#');
        int ok = RecvString(pair.plugin, buffer.data(), c.capacity);
        uint64_t after = 0;
        int okAfter = RecvU64(pair.plugin, &after);
        writer.join();
        CHECK_EQ(ok, 1);
        CHECK_EQ(strlen(buffer.data()), c.kept);
        CHECK(memcmp(buffer.data(), text.data(), c.kept) == 0);
        CHECK_EQ(buffer[c.capacity], '#');  // nothing written past the capacity
        // The next read starts right after the string.
        CHECK_EQ(okAfter, 1);
        CHECK_EQ(after, 256);
        CloseSocketPair(&pair);
    }
}

TEST(recv_primitives_fail_when_the_stream_ends_early) {
    struct Case {
        const char* what;
        std::string stream;
    };
    // Each stream ends at a later stage of RecvString: before the length, inside it, inside the
    // text being kept, and inside the part being dropped. In the last one the length is 256 and
    // the buffer keeps 19 bytes, so the 100 sent run out during the discarding.
    const Case cases[] = {
        {"string: nothing", ""},
        {"string: one length byte", Bytes({0})},
        {"string: text cut", Bytes({0, 10}) + "abcde"},
        {"string: rest cut while discarding", Bytes({1, 0}) + std::string(100, 'x')},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        REQUIRE(OpenSocketPair(&pair));
        REQUIRE(PeerSend(&pair, c.stream, 1));
        char buffer[20];
        if (RecvString(pair.plugin, buffer, sizeof buffer) != 0) {
            printf("  %s: RecvString succeeded\n", c.what);
            CHECK(false);
        }
        CloseSocketPair(&pair);
    }
    SocketPair pair;
    REQUIRE(OpenSocketPair(&pair));
    // Five of the eight bytes a number needs.
    REQUIRE(PeerSend(&pair, Bytes({1, 2, 3, 4, 5}), 1));
    uint64_t value = 77;
    CHECK_EQ(RecvU64(pair.plugin, &value), 0);
    CHECK_EQ(value, 77);  // written only on success
    char rest;
    // The failed RecvU64 has already used up the five bytes, so not even one is left to read. A
    // failed read therefore cannot be retried on the same stream.
    CHECK_EQ(RecvAll(pair.plugin, &rest, 1), 0);
    CloseSocketPair(&pair);
}

// The pauses between the single bytes make it likely that one recv returns less than was asked
// for, so RecvAll has to keep collecting. It must also stop at exactly 7 bytes, or the second read
// would not get "789".
TEST(recv_all_assembles_pieces_and_leaves_the_rest) {
    SocketPair pair;
    REQUIRE(OpenSocketPair(&pair));
    std::thread writer([&] {
        const char* text = "0123456789";
        for (int i = 0; i < 10; i++) {
            PeerSend(&pair, std::string(text + i, 1), 0);
            Sleep(15);
        }
        shutdown(pair.peer, SD_SEND);
    });
    char buffer[8];
    memset(buffer, 0, sizeof buffer);
    CHECK_EQ(RecvAll(pair.plugin, buffer, 7), 1);
    CHECK(memcmp(buffer, "0123456", 7) == 0);
    char next[3];
    CHECK_EQ(RecvAll(pair.plugin, next, 3), 1);
    CHECK(memcmp(next, "789", 3) == 0);
    // All ten bytes are used, so this call waits for the writer's shutdown and then reports
    // failure.
    CHECK_EQ(RecvAll(pair.plugin, next, 1), 0);
    writer.join();
    CloseSocketPair(&pair);
}

TEST(numbers_and_bytes_are_big_endian) {
    SocketPair pair;
    REQUIRE(OpenSocketPair(&pair));
    CHECK_EQ(SendU64(pair.plugin, 1), 1);
    CHECK_EQ(SendU64(pair.plugin, 0x0102030405060708ULL), 1);
    CHECK_EQ(SendU64(pair.plugin, 0xFFFFFFFFFFFFFFFFULL), 1);
    CHECK_EQ(SendByte(pair.plugin, 0xA5), 1);
    // Ends only the plug-in's sending direction; the same pair still carries the numbers sent back
    // below.
    shutdown(pair.plugin, SD_SEND);
    std::string seen = PeerReadToEnd(&pair);
    CHECK(seen == Bytes({0, 0, 0, 0, 0, 0, 0, 1, 1, 2, 3, 4, 5, 6, 7, 8, 255, 255, 255, 255, 255, 255, 255, 255, 0xA5}));

    // The second number has its top bit and its lowest bits set, which exposes sign extension or a
    // shift done in 32 bits.
    REQUIRE(PeerSend(&pair, Bytes({0, 0, 0, 0, 0, 0, 1, 0, 0x80, 0, 0, 0, 0, 0, 0, 2}), 1));
    uint64_t a = 0, b = 0;
    CHECK_EQ(RecvU64(pair.plugin, &a), 1);
    CHECK_EQ(RecvU64(pair.plugin, &b), 1);
    CHECK_EQ(a, 256);
    CHECK(b == 0x8000000000000002ULL);
    CloseSocketPair(&pair);
}

TEST(send_all_fails_when_a_stalled_peer_lets_the_send_time_out) {
    // A peer that stops reading: the send time-out ends SendAll with failure
    // instead of a partial success.
    SocketPair pair;
    REQUIRE(OpenSocketPair(&pair));
    // Set on the plug-in's socket because OpenSocketPair sets only receive time-outs; without it
    // the blocked send would hang the test.
    DWORD timeout = 500;
    setsockopt(pair.plugin, SOL_SOCKET, SO_SNDTIMEO, (const char*)&timeout, sizeof timeout);
    std::string big(4 << 20, 'x');
    int ok = 1;
    // Early calls may succeed while the socket buffers still take data, so up to 16 blocks of 4
    // MiB are offered and the loop stops at the first failure.
    for (int i = 0; i < 16 && ok; i++) ok = SendAll(pair.plugin, big.data(), (int)big.size());
    CHECK_EQ(ok, 0);
    CloseSocketPair(&pair);
}

// Status 0 is a single byte with nothing after it; other status bytes are followed by a
// length-prefixed message. RecvStatus must consume that message even when it does not log it, as
// for StatusExists, so that the next read starts in the right place.
TEST(recv_status_returns_the_byte_and_logs_by_the_rules) {
    const std::string longMessage = std::string(450, 'm') + std::string(50, 'n');
    struct Case {
        const char* what;
        std::string stream;
        int status;
        std::vector<std::wstring> logged;
        int nextByte;  // byte that must still be readable afterwards, -1 for none
    };
    // With no status byte the function supplies its own text and StatusLost. Once a status has
    // arrived it is returned even if the message is missing or cut, and then nothing is logged. An
    // empty message that arrives whole still logs an empty line. The 500-byte message is logged as
    // its first 399 bytes, all 'm', and the byte after it shows that the other 101 were consumed.
    const Case cases[] = {
        {"closed before the status", "", StatusLost, {L"The connection to the phone was lost."}, -1},
        {"ok reads nothing more", Bytes({0, 0x7E}), StatusOk, {}, 0x7E},
        {"exists: message consumed, not logged", Bytes({2}) + WireString("already there") + "\x7D", StatusExists, {},
         0x7D},
        {"not found", Bytes({1}) + WireString("No such file"), StatusNotFound, {L"No such file"}, -1},
        {"other status", Bytes({9}) + WireString("Disk full") + "\x7C", 9, {L"Disk full"}, 0x7C},
        {"phone sends 3 itself", Bytes({3}) + WireString("busy"), StatusLost, {L"busy"}, -1},
        {"status 255", Bytes({255}) + WireString("x"), 255, {L"x"}, -1},
        {"empty message", Bytes({4}) + WireString(""), 4, {L""}, -1},
        {"lost before the message", Bytes({1}), StatusNotFound, {}, -1},
        {"lost inside the message", Bytes({1, 0, 20}) + "short", StatusNotFound, {}, -1},
        {"message cut at 399 bytes", Bytes({5}) + WireString(longMessage) + "\x7B", 5,
         {std::wstring(399, L'm').substr(0, 399)}, 0x7B},
        {"UTF-8 decoded", Bytes({1}) + WireString("Fehlt: \xC3\xBC\xE6\x97\xA5"), 1, {L"Fehlt: \u00fc\u65e5"}, -1},
    };
    for (const Case& c : cases) {
        SocketPair pair;
        REQUIRE(OpenSocketPair(&pair));
        // The log lines are compared with this case's entries alone, so each attach has to begin
        // with an empty log.
        HostAttachToState(HostWithLog);
        REQUIRE(PeerSend(&pair, c.stream, 1));
        int status = RecvStatus(pair.plugin);
        std::vector<std::wstring> lines = HostLogLines();
        std::vector<HostCall> logCalls = HostCallsOf(HostCallLog);
        HostDetachFromState();
        if (status != c.status || lines != c.logged) {
            printf("  %s: status %d, %u log lines\n", c.what, status, (unsigned)lines.size());
            for (const std::wstring& line : lines) printf("    \"%ls\"\n", line.c_str());
            CHECK(false);
        }
        for (const HostCall& call : logCalls) {
            CHECK_EQ(call.pluginNr, HostStatePluginNumber);
            CHECK_EQ(call.value, 6);
        }
        // Reading the byte behind the message proves that RecvStatus took neither too much nor too
        // little.
        if (c.nextByte >= 0) {
            unsigned char next = 0;
            CHECK_EQ(RecvAll(pair.plugin, &next, 1), 1);
            CHECK_EQ(next, c.nextByte);
        }
        CloseSocketPair(&pair);
    }
}

// Covers a lost connection, a status with a message and a plain success with the host detached, so
// the result must not depend on there being a callback to log to.
TEST(recv_status_without_log_callback_returns_the_same) {
    struct Case {
        std::string stream;
        int status;
    };
    const Case cases[] = {{"", StatusLost}, {Bytes({1}) + WireString("gone"), 1}, {Bytes({0}), 0}};
    for (const Case& c : cases) {
        SocketPair pair;
        REQUIRE(OpenSocketPair(&pair));
        HostDetachFromState();
        REQUIRE(PeerSend(&pair, c.stream, 1));
        CHECK_EQ(RecvStatus(pair.plugin), c.status);
        CloseSocketPair(&pair);
    }
}
