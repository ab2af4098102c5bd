// ConnectPhone against the scripted test phone on 127.0.4.2.
#include <winsock2.h>
#include <windows.h>
#include <bcrypt.h>
#include <string.h>
#include <string>
#include <vector>

#include "connection/handshake.h"
#include "connection/protocol.h"
#include "test_helpers.h"
#include "test_phone.h"
#include "vtest.h"

static const char* const PhoneAddress = "127.0.4.2";

// Sockets from the first test on, whichever runs first.
[[maybe_unused]] static const int winsockStarted = WinsockStart();

static TestPhoneBehaviour Phone(const char* name, const char* code) {
    TestPhoneBehaviour b;
    b.name = name;
    b.pairingCode = code;
    return b;
}

// Both views of one attempt: s, outcome and name come from the client, records from the phone.
// RunAttempt has already finished phone unless keepSocket was set.
struct Attempt {
    TestPhone* phone;
    SOCKET s;
    int outcome;
    WCHAR name[64];
    std::vector<TestPhoneRecord> records;
};

// One ConnectPhone against a phone with behaviour b; the socket is closed
// before the phone's records are collected. With keepSocket the caller uses
// the socket, closes it and then calls TestPhoneFinish(a->phone).
static void RunAttempt(const TestPhoneBehaviour& b, const char* code, Attempt* a, int keepSocket = 0) {
    TestPhoneScript script;
    script.address = PhoneAddress;
    script.behaviours.push_back(b);
    TestPhone* phone = TestPhoneStart(script);
    // These marks are set before the start of the phone is checked. If it did not start, the
    // caller finds no socket, outcome -1 and no records, so its checks fail instead of reading
    // leftovers.
    wcscpy(a->name, L"untouched");
    a->outcome = -1;
    a->s = INVALID_SOCKET;
    a->phone = NULL;
    if (phone == NULL) return;
    a->s = ConnectPhone(PhoneAddress, code, a->name, &a->outcome);
    a->phone = phone;
    // The records stay empty on this path, because the phone is still serving the connection.
    if (keepSocket) return;
    if (a->s != INVALID_SOCKET) closesocket(a->s);
    a->records = TestPhoneFinish(phone);
}

TEST(labels_differ) { CHECK(ClientLabel != PhoneLabel); }

TEST(success_with_proofs_checked_on_both_sides) {
    Attempt a;
    RunAttempt(Phone("Pixel 7", "ABC123"), "ABC123", &a);
    CHECK_EQ(a.outcome, ConnectOk);
    CHECK(a.s != INVALID_SOCKET);
    CHECK_WSTR(a.name, L"Pixel 7");
    REQUIRE(a.records.size() == 1);
    // The 16 bytes of the client's nonce and the 32 bytes of its proof.
    CHECK_EQ(a.records[0].clientBytes, 48);
    CHECK(a.records[0].proofVerified);
    CHECK_EQ(a.records[0].verdictSent, 0);
    CHECK(a.records[0].phoneProofSent);
    // Nothing after the handshake: the plug-in sent no stray bytes.
    CHECK(a.records[0].request.empty());
}

TEST(client_nonce_is_fresh_for_every_call) {
    Attempt first, second;
    RunAttempt(Phone("p", "K1"), "K1", &first);
    RunAttempt(Phone("p", "K1"), "K1", &second);
    REQUIRE(first.records.size() == 1 && second.records.size() == 1);
    // Both phones are set up alike and get the same code, so a difference can only come from the
    // nonce the client drew.
    CHECK(memcmp(first.records[0].clientNonce, second.records[0].clientNonce, 16) != 0);
    // A buffer that was never filled could still pass the comparison above if only one of the two
    // calls left it so; the zero check covers the first call.
    static const unsigned char zero[16] = {0};
    CHECK(memcmp(first.records[0].clientNonce, zero, 16) != 0);
}

// Runs on the phone's side after the handshake. The delay makes sure that the client is already
// waiting in recv when the byte is sent.
static void ServeOneLateByte(SOCKET s, void* context) {
    Sleep(300);
    TestPhoneSendByte(s, 0x5A);
}

TEST(returned_socket_is_blocking_with_timeouts_and_no_delay) {
    TestPhoneBehaviour b = Phone("p", "CODE");
    b.handler = ServeOneLateByte;
    Attempt a;
    RunAttempt(b, "CODE", &a, 1);
    // With keepSocket the phone is still running here, so it is finished before REQUIRE can end
    // the test.
    if (a.s == INVALID_SOCKET) TestPhoneFinish(a.phone);
    REQUIRE(a.s != INVALID_SOCKET);
    DWORD timeout = 0;
    int length = sizeof timeout;
    CHECK_EQ(getsockopt(a.s, SOL_SOCKET, SO_RCVTIMEO, (char*)&timeout, &length), 0);
    // In milliseconds. The late byte comes after 300 ms, far inside this limit, so recv below must
    // not time out.
    CHECK_EQ(timeout, 60000);
    timeout = 0;
    length = sizeof timeout;
    CHECK_EQ(getsockopt(a.s, SOL_SOCKET, SO_SNDTIMEO, (char*)&timeout, &length), 0);
    CHECK_EQ(timeout, 60000);
    BOOL noDelay = FALSE;
    length = sizeof noDelay;
    CHECK_EQ(getsockopt(a.s, IPPROTO_TCP, TCP_NODELAY, (char*)&noDelay, &length), 0);
    CHECK(noDelay);
    // A non-blocking socket would answer "would block" before the byte comes.
    char byte = 0;
    CHECK_EQ(recv(a.s, &byte, 1, 0), 1);
    // 0x5A is below 0x80, so the comparison holds whether char is signed or not.
    CHECK_EQ(byte, 0x5A);
    closesocket(a.s);
    TestPhoneFinish(a.phone);
}

// The stage reached shows in three values together. An untouched name means that the greeting was
// not accepted, "Pixel" with 0 bytes means that the client stopped before sending its nonce, and
// 48 bytes mean that it sent nonce and proof and failed on the reply.
TEST(failures_by_stage) {
    struct Case {
        const char* what;
        TestPhoneBehaviour phone;
        const char* code;
        int outcome;
        const wchar_t* name;   // expected name buffer afterwards
        int clientBytes;       // what the phone got of nonce + proof
    };
    std::vector<Case> cases;
    {
        TestPhoneBehaviour b = Phone("Pixel", "ABC");
        // A greeting with another magic is treated like no phone at all: the name that follows it
        // must not reach the caller's buffer.
        b.magic = "VTR2";
        cases.push_back({"other magic", b, "ABC", ConnectUnreachable, L"untouched", 0});
    }
    {
        TestPhoneBehaviour b = Phone("Pixel", "ABC");
        b.closeAfterGreeting = 1;
        cases.push_back({"close after greeting", b, "ABC", ConnectPairingFailed, L"Pixel", 0});
    }
    // An empty code is found out only after the greeting, which is why the name is filled although
    // nothing was sent.
    cases.push_back({"empty code sends nothing", Phone("Pixel", "ABC"), "", ConnectPairingFailed, L"Pixel", 0});
    cases.push_back({"wrong code", Phone("Pixel", "ABD"), "ABC", ConnectPairingFailed, L"Pixel", 48});
    {
        // The phone refuses although the proof was right, and then sends the
        // right proof anyway: only a client that ignores the verdict would
        // accept it.
        TestPhoneBehaviour b = Phone("Pixel", "ABC");
        b.verdict = 1;
        b.proofAfterRefusal = 1;
        cases.push_back({"verdict 1", b, "ABC", ConnectPairingFailed, L"Pixel", 48});
    }
    {
        TestPhoneBehaviour b = Phone("Pixel", "ABC");
        // Any verdict other than 0 has to count as a refusal, not just the value 1; a test of the
        // low bits alone would let this one through.
        b.verdict = 0x80;
        cases.push_back({"verdict 0x80", b, "ABC", ConnectPairingFailed, L"Pixel", 48});
    }
    {
        TestPhoneBehaviour b = Phone("Pixel", "ABC");
        // The last byte is the one that a comparison ending too early would miss.
        b.corruptProofLastByte = 1;
        cases.push_back({"phone proof wrong in its last byte", b, "ABC", ConnectPairingFailed, L"Pixel", 48});
    }
    {
        // Whatever a phone sends before it has the client's nonce is the
        // start of its reply, though a right verdict and proof follow.
        TestPhoneBehaviour b = Phone("Pixel", "ABC");
        // One verdict byte of 0, which means accepted, and 32 proof bytes, all sent ahead of time.
        // The client has sent its 48 bytes by the time it fails.
        b.earlyBytes = std::string(1 + 32, '\0');
        cases.push_back({"verdict and proof before the client's proof", b, "ABC", ConnectPairingFailed, L"Pixel", 48});
        b.earlyBytes = std::string(1, '\0');
        cases.push_back({"a verdict before the client's proof", b, "ABC", ConnectPairingFailed, L"Pixel", 48});
    }
    // The connection closed at a chosen byte of what the phone sends:
    // greeting = 4 magic + 16 nonce + 2 + 5 name = 27, then verdict, then 32 proof.
    struct Cut {
        long long at;
        int outcome;
        const wchar_t* name;
        int clientBytes;
    };
    // The limits sit at the edges of the fields: 19 is one byte short of the nonce, 21 splits the
    // name length, and 26 lacks the last letter of the name. At 27 the greeting is whole but no
    // verdict comes; 28 ends after the verdict; 59 = 27 + 1 + 31 lacks the last byte of the proof.
    static const Cut cuts[] = {
        {0, ConnectUnreachable, L"untouched", 0},     {3, ConnectUnreachable, L"untouched", 0},
        {4, ConnectUnreachable, L"untouched", 0},     {19, ConnectUnreachable, L"untouched", 0},
        {21, ConnectUnreachable, L"untouched", 0},    {26, ConnectUnreachable, L"untouched", 0},
        {27, ConnectPairingFailed, L"Pixel", 0},      {28, ConnectPairingFailed, L"Pixel", 48},
        {59, ConnectPairingFailed, L"Pixel", 48},
    };
    for (const Cut& cut : cuts) {
        TestPhoneBehaviour b = Phone("Pixel", "ABC");
        b.sendLimit = cut.at;
        cases.push_back({"cut", b, "ABC", cut.outcome, cut.name, cut.clientBytes});
    }
    for (const Case& c : cases) {
        Attempt a;
        RunAttempt(c.phone, c.code, &a);
        // The size test has to stand before records[0], which does not exist when the phone
        // recorded no connection.
        int ok = a.s == INVALID_SOCKET && a.outcome == c.outcome && wcscmp(a.name, c.name) == 0 &&
                 a.records.size() == 1 && a.records[0].clientBytes == c.clientBytes &&
                 a.records[0].request.empty();
        if (!ok) {
            // Several cases share the text "cut"; the cap printed here tells them apart.
            printf("  %s (cap %lld): outcome %d, name \"%ls\", %u records, client bytes %d\n", c.what,
                   c.phone.sendLimit, a.outcome, a.name, (unsigned)a.records.size(),
                   a.records.empty() ? -1 : a.records[0].clientBytes);
            CHECK(false);
        }
    }
}

// Proves that the replacement was really called, so that the expected failure cannot come from
// something else.
static volatile LONG failedDraws;

static NTSTATUS WINAPI FailingGenRandom(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG) {
    InterlockedIncrement(&failedDraws);
    return (NTSTATUS)0xC0000001L;  // STATUS_UNSUCCESSFUL
}

TEST(failing_generator_ends_in_pairing_failed_with_nothing_sent) {
    FARPROC real = GetProcAddress(GetModuleHandleW(L"bcrypt.dll"), "BCryptGenRandom");
    FARPROC failing = (FARPROC)(void*)FailingGenRandom;
    // The swap must hit at least one import, or the client would go on using the real generator
    // and the test would prove nothing.
    REQUIRE(real != NULL && SwapImport(real, failing) >= 1);
    TestPhoneBehaviour b = Phone("Pixel", "ABC");
    b.fixedNonce = 1;  // the phone draws nothing while the generator fails
    Attempt a;
    RunAttempt(b, "ABC", &a);
    // Restored before the checks below, since one that ends the test would otherwise leave the
    // failing generator in place for the tests that follow.
    REQUIRE(SwapImport(failing, real) >= 1);
    CHECK(failedDraws >= 1);
    CHECK(a.s == INVALID_SOCKET);
    CHECK_EQ(a.outcome, ConnectPairingFailed);
    // The name is filled, so the greeting had been read before the draw failed.
    CHECK_WSTR(a.name, L"Pixel");
    REQUIRE(a.records.size() == 1);
    CHECK_EQ(a.records[0].clientBytes, 0);
    CHECK(a.records[0].request.empty());
    // The client itself has to hang up; it must not leave the phone waiting for a nonce.
    CHECK(a.records[0].clientClosed);
}

TEST(client_proof_fails_after_verdict_so_nothing_follows) {
    // After a refusal the client closes; it sends no request byte.
    Attempt a;
    RunAttempt(Phone("Pixel", "RIGHT"), "WRONG", &a);
    REQUIRE(a.records.size() == 1);
    CHECK(!a.records[0].proofVerified);
    // The phone answers the wrong proof with verdict 1, so the close checked next is the client's
    // reaction to a refusal.
    CHECK_EQ(a.records[0].verdictSent, 1);
    CHECK(a.records[0].clientClosed);
}

TEST(greeting_name_rules) {
    struct Case {
        std::string sent;
        const wchar_t* expected;
    };
    const Case cases[] = {
        {std::string(63, 'n'), NULL},  // whole
        {std::string(64, 'n'), L"phone"},
        {std::string(300, 'n'), L"phone"},  // cut at 199 bytes on reading, still too long
        {"a:b", L"a_b"},
        {"[Office]", L"_Office_"},
        {"", L"phone"},
        {"M\xC3\xBCller \xE6\x97\xA5", L"M\u00fcller \u65e5"},
        {"bad \xFF byte", NULL},  // checked below: conversion is lenient or empty, never unterminated
    };
    for (const Case& c : cases) {
        Attempt a;
        RunAttempt(Phone(c.sent.c_str(), "K"), "K", &a);
        // The name is read in full whatever its length: the handshake still works.
        CHECK_EQ(a.outcome, ConnectOk);
        if (c.expected != NULL) {
            CHECK_WSTR(a.name, c.expected);
        } else if (c.sent.size() == 63) {
            // The one case without a listed result that has 63 bytes; the other one is the invalid
            // byte.
            std::wstring whole(63, L'n');
            CHECK_WSTR(a.name, whole.c_str());
        } else {
            CHECK(wcslen(a.name) < 64 && wcslen(a.name) > 0);
        }
    }
}

TEST(slow_greeting_within_the_timeouts_still_connects) {
    struct Case {
        const char* what;
        DWORD delayMs;
        int perByte;
    };
    // The first case tests waiting for a late greeting. The second tests that the client joins
    // partial reads, since one recv may return a single byte.
    const Case cases[] = {
        {"greeting after 1.5 s", 1500, 0},
        {"greeting one byte per send", 0, 1},
    };
    for (const Case& c : cases) {
        TestPhoneBehaviour b = Phone("Slow", "K");
        b.greetingDelayMs = c.delayMs;
        b.greetingPerByte = c.perByte;
        Attempt a;
        RunAttempt(b, "K", &a);
        if (a.outcome != ConnectOk || wcscmp(a.name, L"Slow") != 0) {
            printf("  %s: outcome %d, name \"%ls\"\n", c.what, a.outcome, a.name);
            CHECK(false);
        }
    }
}

TEST(no_listener_and_unusable_addresses_are_unreachable) {
    struct Case {
        const char* address;
    };
    // The first address is well formed but has no listener. The others are the broadcast address,
    // an empty text, a word and a number with five parts; all must give the same outcome and leave
    // the name alone.
    static const Case cases[] = {{"127.0.4.9"}, {"255.255.255.255"}, {""}, {"phone"}, {"1.2.3.4.5"}};
    for (const Case& c : cases) {
        WCHAR name[64];
        wcscpy(name, L"untouched");
        int outcome = -1;
        SOCKET s = ConnectPhone(c.address, "ABC", name, &outcome);
        if (s != INVALID_SOCKET || outcome != ConnectUnreachable || wcscmp(name, L"untouched") != 0) {
            printf("  \"%s\": outcome %d\n", c.address, outcome);
            CHECK(false);
        }
        // Closes a socket that came back against expectation, so that the remaining cases start
        // without it.
        if (s != INVALID_SOCKET) closesocket(s);
    }
}

TEST(equal_constant_time_compares_every_byte) {
    unsigned char a[32], b[32];
    // Multiples of 7 up to 217 fit a byte and are all different, so the two buffers match only
    // position by position.
    for (int i = 0; i < 32; i++) a[i] = b[i] = (unsigned char)(i * 7);
    CHECK_EQ(EqualConstantTime(a, b, 32), 1);
    // With length 0 there is nothing that could differ, so the answer is equal.
    CHECK_EQ(EqualConstantTime(a, b, 0), 1);
    // First, middle and last byte with the lowest and highest bit: this finds a comparison that
    // skips an end or loses a bit while gathering the differences.
    for (int position : {0, 15, 31}) {
        for (int bit : {0x01, 0x80}) {
            b[position] ^= bit;
            CHECK_EQ(EqualConstantTime(a, b, 32), 0);
            // The second XOR restores the byte, so each round starts from equal buffers and
            // differs in one bit.
            b[position] ^= bit;
        }
    }
}
