/*
 * Proves that the process shares a loopback interface with a listener that knows the run's token,
 * and ends the process when it does not. CheckInsideBench runs in stages: read the two settings,
 * check their form, connect, read until the listener closes, compare. A failing stage returns 0
 * and leaves its reason in why. RequireInsideBench turns such a failure into an exit and remembers
 * a success. Windows Sockets is started and cleaned up within the check, so callers need no
 * start-up of their own.
 */
#include "bench_guard.h"

#include <winsock2.h>
#include <windows.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

// The listener sends the token, a newline, and closes.
static const int TokenMinLength = 16;
static const int TokenMaxLength = 64;
// Generous: a loaded machine may be slow to schedule the listener.
static const int AnswerTimeoutMs = 30000;

static int ParsePort(const char* text) {
    // Five characters at most keep the sum at 99999 or below, so it cannot overflow; "65536" gets
    // through here and fails the range test at the end. 0 can mean failure because it is no valid
    // port.
    if (text == NULL || text[0] == 0 || strlen(text) > 5) return 0;
    long port = 0;
    for (const char* p = text; *p; p++) {
        if (*p < '0' || *p > '9') return 0;
        port = port * 10 + (*p - '0');
    }
    return port >= 1 && port <= 65535 ? (int)port : 0;
}

static int IsToken(const char* text) {
    if (text == NULL) return 0;
    size_t length = strlen(text);
    if (length < (size_t)TokenMinLength || length > (size_t)TokenMaxLength) return 0;
    for (const char* p = text; *p; p++) {
        // Only lower-case hex passes, so a token never contains the newline that ends the
        // listener's answer.
        int hex = (*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'f');
        if (!hex) return 0;
    }
    return 1;
}

// Connects to 127.0.0.1:port within the time-out; INVALID_SOCKET with the
// Windows Sockets error in *error otherwise.
static SOCKET ConnectLoopback(int port, int* error) {
    SOCKET s = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (s == INVALID_SOCKET) {
        *error = WSAGetLastError();
        return INVALID_SOCKET;
    }
    sockaddr_in to;
    memset(&to, 0, sizeof to);
    to.sin_family = AF_INET;
    to.sin_port = htons((unsigned short)port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Non-blocking only for the connect, so that select can bound the wait instead of the system's
    // own connect time-out.
    u_long nonBlocking = 1;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    int connected = connect(s, (sockaddr*)&to, sizeof to) == 0;
    if (!connected && WSAGetLastError() == WSAEWOULDBLOCK) {
        fd_set writable, failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(s, &writable);
        // Windows reports a failed non-blocking connect in the third set, not as writable; without
        // it a refused port would use up the whole wait.
        FD_SET(s, &failed);
        timeval wait = {AnswerTimeoutMs / 1000, 0};
        if (select(0, NULL, &writable, &failed, &wait) == 1 && FD_ISSET(s, &writable)) {
            connected = 1;
        } else {
            int code = 0;
            int size = sizeof code;
            getsockopt(s, SOL_SOCKET, SO_ERROR, (char*)&code, &size);
            // After a time-out SO_ERROR is still 0, so WSAETIMEDOUT stands in. Setting it as the
            // last error lets the block below serve this path and an immediate connect failure
            // alike.
            WSASetLastError(code != 0 ? code : WSAETIMEDOUT);
        }
    }
    if (!connected) {
        *error = WSAGetLastError();
        closesocket(s);
        return INVALID_SOCKET;
    }
    // Blocking again, so that recv waits for data; the receive time-out set next applies to each
    // recv, not to the whole answer.
    nonBlocking = 0;
    ioctlsocket(s, FIONBIO, &nonBlocking);
    DWORD timeout = AnswerTimeoutMs;
    setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeout, sizeof timeout);
    return s;
}

// Reads what the listener sends until it closes, at most size - 1 bytes;
// returns the count, or -1 on an error or a longer answer.
static int ReadAnswer(SOCKET s, char* answer, int size) {
    int got = 0;
    for (;;) {
        int n = recv(s, answer + got, size - 1 - got, 0);
        if (n == 0) break;
        if (n < 0) return -1;
        got += n;
        // Stopping at a full buffer also keeps the next recv from asking for 0 bytes, whose result
        // of 0 would pass for the listener's close.
        if (got == size - 1) return -1;
    }
    answer[got] = 0;
    return got;
}

int CheckInsideBench(char* why, size_t whySize) {
    why[0] = 0;
    // Both values are checked before any socket is made: a program started by
    // hand has neither and ends here.
    const char* portText = getenv("VANTREL_BENCH_PORT");
    const char* token = getenv("VANTREL_BENCH_TOKEN");
    if (portText == NULL || token == NULL) {
        snprintf(why, whySize, "VANTREL_BENCH_PORT and VANTREL_BENCH_TOKEN are not set");
        return 0;
    }
    int port = ParsePort(portText);
    if (port == 0 || !IsToken(token)) {
        snprintf(why, whySize, "VANTREL_BENCH_PORT or VANTREL_BENCH_TOKEN is malformed");
        return 0;
    }
    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0) {
        snprintf(why, whySize, "Windows Sockets do not start");
        return 0;
    }
    int error = 0;
    SOCKET s = ConnectLoopback(port, &error);
    int inside = 0;
    if (s == INVALID_SOCKET) {
        snprintf(why, whySize, "the bench's listener on 127.0.0.1:%d does not answer (error %d)", port, error);
    } else {
        // The longest valid answer is 64 characters and a newline, 65 bytes; ReadAnswer gives up
        // at 71, so any valid answer fits.
        char answer[TokenMaxLength + 8];
        int got = ReadAnswer(s, answer, (int)sizeof answer);
        size_t length = strlen(token);
        // The length must match exactly: a 32-character token needs 33 bytes, so a missing newline
        // or extra text fails. A got of -1 never matches, which keeps memcmp off an unfilled
        // buffer.
        if (got == (int)length + 1 && memcmp(answer, token, length) == 0 && answer[length] == '\n') {
            inside = 1;
        } else {
            snprintf(why, whySize, "127.0.0.1:%d answers, but not with this run's token", port);
        }
        closesocket(s);
    }
    WSACleanup();
    return inside;
}

void RequireInsideBench(const char* program) {
    static int checked = 0;
    if (checked) return;
    char why[256];
    if (!CheckInsideBench(why, sizeof why)) {
        fprintf(stderr,
                "%s: refusing to run outside the test bench's network namespace (%s).\n"
                "Wine programs of the tests broadcast and connect; run them only through scripts/test.sh "
                "(or ./run.sh test).\n",
                program, why);
        fflush(stderr);
        ExitProcess(BenchRefusedExitCode);
    }
    checked = 1;
}
