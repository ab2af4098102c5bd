/*
 * Runs a Python helper process and talks to it in lines of text over a loopback TCP connection.
 * The test side listens first, and the helper connects back to the port given on its command line
 * and then says READY. After that a request is sent whole and its answer read line by line, with
 * surplus bytes kept in pending for the next read. StartResponder has to succeed before a script
 * is armed or a report fetched, and closing the control socket is what ends the helper.
 */
#include "responder_client.h"

#include <stdio.h>
#include <string.h>

#include "test_process.h"

#ifndef VANTREL_RESPONDER_SCRIPT
#error "VANTREL_RESPONDER_SCRIPT must name responder.py"
#endif

// Returns 0 on timeout, close or socket error, and *line then keeps its old value. A chunk may
// hold several lines or part of one: after "OK\nEN" arrives, this call yields "OK" and "EN" stays
// in pending until its newline comes.
static int ReadLine(Responder* responder, std::string* line, int timeoutMs) {
    DWORD start = GetTickCount();
    for (;;) {
        size_t end = responder->pending.find('\n');
        if (end != std::string::npos) {
            *line = responder->pending.substr(0, end);
            responder->pending.erase(0, end + 1);
            return 1;
        }
        // The limit covers the whole line, not each recv, and the unsigned subtraction stays right
        // when the tick count wraps. With 2500 ms left the wait becomes 2 s and 500000 us.
        int left = timeoutMs - (int)(GetTickCount() - start);
        if (left <= 0) return 0;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(responder->control, &readable);
        timeval wait = {left / 1000, (left % 1000) * 1000};
        if (select(0, &readable, NULL, NULL, &wait) != 1) return 0;
        char chunk[4096];
        int got = recv(responder->control, chunk, sizeof chunk, 0);
        if (got <= 0) return 0;
        responder->pending.append(chunk, (size_t)got);
    }
}

static int SendText(Responder* responder, const std::string& text) {
    size_t sent = 0;
    while (sent < text.size()) {
        int n = send(responder->control, text.data() + sent, (int)(text.size() - sent), 0);
        if (n <= 0) return 0;
        sent += (size_t)n;
    }
    return 1;
}

int StartResponder(Responder* responder) {
    // Set before the first early return, so that StopResponder can also be called after a failed
    // start.
    responder->control = INVALID_SOCKET;
    responder->process = NULL;
    responder->pending.clear();
    WSADATA wsaData;
    WSAStartup(0x0202, &wsaData);

    // The port stays 0 from the memset, so bind picks a free one and getsockname reads it back.
    // Listening before the process starts lets its connection queue up until accept.
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_in local;
    memset(&local, 0, sizeof local);
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr("127.0.0.1");
    int localSize = sizeof local;
    if (listener == INVALID_SOCKET || bind(listener, (sockaddr*)&local, sizeof local) != 0 ||
        listen(listener, 1) != 0 || getsockname(listener, (sockaddr*)&local, &localSize) != 0) {
        printf("  responder: no control listener (%d)\n", WSAGetLastError());
        if (listener != INVALID_SOCKET) closesocket(listener);
        return 0;
    }

    wchar_t commandLine[1024];
    _snwprintf(commandLine, 1024, L"/usr/bin/python3 %hs %d", VANTREL_RESPONDER_SCRIPT, (int)ntohs(local.sin_port));
    // _snwprintf writes no terminator when the text fills the buffer.
    commandLine[1023] = 0;
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    // Wine fills no handles in for a Unix program: without this, the
    // CloseHandle calls below hit whatever handle the stack held (on x86,
    // another socket of the test program, or its standard output).
    PROCESS_INFORMATION info = {};
    if (!VTestCreateProcess(L"Z:\\usr\\bin\\python3", commandLine, NULL, NULL, FALSE, 0, NULL, NULL, &startup,
                            &info)) {
        printf("  responder: cannot start python3 (%lu)\n", GetLastError());
        closesocket(listener);
        return 0;
    }
    // For a Unix program Wine fills in no real handles: the fields hold stale
    // values that on x86 name other handles of this program (a socket, its
    // standard output), so they are neither closed nor waited on. The
    // responder exits by itself once the control connection closes.
    responder->process = NULL;

    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(listener, &readable);
    // Python, its namespace check and the bind can take long on a loaded machine.
    timeval wait = {60, 0};
    // On timeout control stays INVALID_SOCKET, and the check below then skips ReadLine.
    if (select(0, &readable, NULL, NULL, &wait) == 1) responder->control = accept(listener, NULL, NULL);
    closesocket(listener);
    std::string line;
    if (responder->control == INVALID_SOCKET || !ReadLine(responder, &line, 60000) || line != "READY") {
        printf("  responder did not start: %s\n", line.c_str());
        StopResponder(responder);
        return 0;
    }
    return 1;
}

static std::string Hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string text;
    // The unsigned type matters: a byte such as 0xe9 held in a signed char would give a negative
    // index. Here it gives digits 14 and 9, "e9".
    for (unsigned char c : bytes) {
        text += digits[c >> 4];
        text += digits[c & 15];
    }
    return text;
}

static std::string Unhex(const std::string& text) {
    std::string bytes;
    for (size_t i = 0; i + 1 < text.size(); i += 2) bytes += (char)strtol(text.substr(i, 2).c_str(), NULL, 16);
    return bytes;
}

int ArmResponder(Responder* responder, const std::vector<ScriptedReply>& replies, int triggerQuery, int everyQuery) {
    std::string text = "ARM " + std::to_string(triggerQuery) + " " + std::to_string(everyQuery) + "\n";
    for (const ScriptedReply& reply : replies) {
        text += "REPLY " + reply.source + " " + std::to_string(reply.delayMs) + " " + Hex(reply.bytes) + "\n";
    }
    text += "GO\n";
    std::string line;
    if (!SendText(responder, text) || !ReadLine(responder, &line, 10000) || line != "OK") {
        printf("  responder did not take the script: %s\n", line.c_str());
        return 0;
    }
    return 1;
}

std::vector<SeenQuery> ReportResponder(Responder* responder) {
    std::vector<SeenQuery> seen;
    std::string line;
    if (!SendText(responder, "REPORT\n")) return seen;
    // The 10 seconds apply to each line anew. A timeout ends the list just as END does, with the
    // queries read so far.
    while (ReadLine(responder, &line, 10000) && line != "END") {
        char destination[64], source[64], hex[600];
        int port = 0;
        hex[0] = 0;
        // Three fields are enough because an empty datagram has no hex digits; hex then keeps the
        // terminator set above and the query is recorded with no bytes.
        if (sscanf(line.c_str(), "Q %63s %63s %d %599s", destination, source, &port, hex) >= 3) {
            seen.push_back(SeenQuery{destination, source, port, Unhex(hex)});
        }
    }
    return seen;
}

void StopResponder(Responder* responder) {
    if (responder->control != INVALID_SOCKET) closesocket(responder->control);
    responder->control = INVALID_SOCKET;
    if (responder->process != NULL) {
        // It exits when the control connection closes.
        WaitForSingleObject(responder->process, 5000);
        CloseHandle(responder->process);
    }
    responder->process = NULL;
}

std::string ReplyFor(const std::string& nameBytes) { return std::string("VTR1!") + nameBytes; }
