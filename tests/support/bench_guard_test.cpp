// The bench check against answers of its own listener on 127.0.0.1: only the
// run's exact token followed by a newline counts, and malformed settings are
// refused before any socket. (bench_guard_test.sh starts this program outside
// the bench to show the refusal itself.)
#include <winsock2.h>
#include <windows.h>
#include <stdlib.h>
#include <string>

#include "bench_guard.h"
#include "vtest.h"

static const char* const Token = "0123456789abcdef0123456789abcdef";

struct OneAnswer {
    SOCKET listener;
    std::string bytes;  // sent to the first connection, which is then closed
};

static DWORD WINAPI AnswerOnce(void* context) {
    OneAnswer* answer = (OneAnswer*)context;
    SOCKET c = accept(answer->listener, NULL, NULL);
    if (c == INVALID_SOCKET) return 0;
    if (!answer->bytes.empty()) send(c, answer->bytes.data(), (int)answer->bytes.size(), 0);
    shutdown(c, SD_SEND);
    closesocket(c);
    return 0;
}

// A listener on 127.0.0.1 at a port of the system's choice; its port in *port.
static SOCKET ListenLoopback(int* port) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int size = sizeof local;
    if (s == INVALID_SOCKET || bind(s, (sockaddr*)&local, sizeof local) != 0 || listen(s, 4) != 0 ||
        getsockname(s, (sockaddr*)&local, &size) != 0) {
        if (s != INVALID_SOCKET) closesocket(s);
        return INVALID_SOCKET;
    }
    *port = ntohs(local.sin_port);
    return s;
}

static void SetSetting(const char* name, const char* value) {
    std::string text = std::string(name) + "=" + (value ? value : "");
    _putenv(text.c_str());
}

// Puts back the run's own settings, which every later test program needs.
struct SavedSettings {
    std::string port;
    std::string token;
};

static SavedSettings SaveSettings(void) {
    const char* port = getenv("VANTREL_BENCH_PORT");
    const char* token = getenv("VANTREL_BENCH_TOKEN");
    return SavedSettings{port ? port : "", token ? token : ""};
}

static void RestoreSettings(const SavedSettings& saved) {
    SetSetting("VANTREL_BENCH_PORT", saved.port.c_str());
    SetSetting("VANTREL_BENCH_TOKEN", saved.token.c_str());
}

TEST(only_the_exact_token_from_the_listener_counts) {
    WSADATA data;
    REQUIRE(WSAStartup(0x0202, &data) == 0);
    SavedSettings saved = SaveSettings();
    std::string token = Token;
    struct Case {
        const char* what;
        std::string answer;
        int inside;
    } cases[] = {
        {"the token and a newline", token + "\n", 1},
        {"another token", "fedcba9876543210fedcba9876543210\n", 0},
        {"the token without the newline", token, 0},
        {"the start of the token", token.substr(0, 20) + "\n", 0},
        {"the token and more", token + "\nmore", 0},
        {"the token twice", token + token + "\n", 0},
        {"nothing", "", 0},
    };
    for (const Case& c : cases) {
        OneAnswer answer = {INVALID_SOCKET, c.answer};
        int port = 0;
        answer.listener = ListenLoopback(&port);
        REQUIRE(answer.listener != INVALID_SOCKET);
        HANDLE thread = CreateThread(NULL, 0, AnswerOnce, &answer, 0, NULL);
        REQUIRE(thread != NULL);
        std::string portText = std::to_string(port);
        SetSetting("VANTREL_BENCH_PORT", portText.c_str());
        SetSetting("VANTREL_BENCH_TOKEN", Token);
        char why[256];
        int inside = CheckInsideBench(why, sizeof why);
        if (inside != c.inside) printf("  %s: %d (%s)\n", c.what, inside, why);
        CHECK_EQ(inside, c.inside);
        if (!inside) CHECK(strstr(why, "token") != NULL);
        WaitForSingleObject(thread, 10000);
        CloseHandle(thread);
        closesocket(answer.listener);
    }
    RestoreSettings(saved);
    WSACleanup();
}

TEST(missing_or_malformed_settings_and_a_closed_port_are_refused) {
    WSADATA data;
    REQUIRE(WSAStartup(0x0202, &data) == 0);
    SavedSettings saved = SaveSettings();
    // A port that nobody listens on: bound for a moment, then closed.
    int closedPort = 0;
    SOCKET s = ListenLoopback(&closedPort);
    REQUIRE(s != INVALID_SOCKET);
    closesocket(s);
    std::string closed = std::to_string(closedPort);
    struct Case {
        const char* port;   // NULL: not set
        const char* token;  // NULL: not set
        const char* reason; // a part of the reason given
    } cases[] = {
        {NULL, NULL, "not set"},
        {closed.c_str(), NULL, "not set"},
        {NULL, Token, "not set"},
        {"0", Token, "malformed"},
        {"65536", Token, "malformed"},
        {"8a", Token, "malformed"},
        {"-1", Token, "malformed"},
        {closed.c_str(), "0123456789abcde", "malformed"},
        {closed.c_str(), "0123456789ABCDEF0123456789ABCDEF", "malformed"},
        {closed.c_str(), "0123456789abcdef 0123456789abcdef", "malformed"},
        {closed.c_str(), Token, "does not answer"},
    };
    for (const Case& c : cases) {
        // Setting a variable to nothing removes it from the C runtime's environment.
        SetSetting("VANTREL_BENCH_PORT", c.port);
        SetSetting("VANTREL_BENCH_TOKEN", c.token);
        char why[256];
        int inside = CheckInsideBench(why, sizeof why);
        if (inside || strstr(why, c.reason) == NULL) {
            printf("  port %s token %s: %d (%s)\n", c.port ? c.port : "(unset)", c.token ? c.token : "(unset)",
                   inside, why);
        }
        CHECK_EQ(inside, 0);
        CHECK(strstr(why, c.reason) != NULL);
    }
    RestoreSettings(saved);
    WSACleanup();
}
