/*
 * Builds a connected pair of TCP sockets on one thread, gives tests raw sending and reading on the
 * peer end, and closes both ends. Sending and reading need a pair that OpenSocketPair has opened.
 * Unused handles are kept at INVALID_SOCKET, so CloseSocketPair can also clear up a half-opened
 * pair or be called twice.
 */
#include "socket_pair.h"
#include "test_helpers.h"

// Sockets from the first test on, whichever runs first.
[[maybe_unused]] static const int winsockStarted = WinsockStart();

int OpenSocketPair(SocketPair* pair) {
    pair->plugin = INVALID_SOCKET;
    pair->peer = INVALID_SOCKET;
    SOCKET listener = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
    if (listener == INVALID_SOCKET) return 0;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_addr.s_addr = inet_addr("127.0.4.1");
    int length = sizeof local;
    // The zeroed port asks the system for a free one; getsockname then writes it into local, where
    // connect needs it.
    int ok = bind(listener, (sockaddr*)&local, sizeof local) == 0 && listen(listener, 1) == 0 &&
             getsockname(listener, (sockaddr*)&local, &length) == 0;
    if (ok) {
        pair->plugin = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
        // The listen backlog completes the connection, so connect returns before accept is called
        // and no second thread is needed.
        ok = pair->plugin != INVALID_SOCKET && connect(pair->plugin, (sockaddr*)&local, sizeof local) == 0;
    }
    if (ok) {
        pair->peer = accept(listener, NULL, NULL);
        ok = pair->peer != INVALID_SOCKET;
    }
    closesocket(listener);
    if (ok) {
        // A broken test must not hang the program.
        DWORD timeout = 10000;
        setsockopt(pair->plugin, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeout, sizeof timeout);
        setsockopt(pair->peer, SOL_SOCKET, SO_RCVTIMEO, (const char*)&timeout, sizeof timeout);
        return 1;
    }
    CloseSocketPair(pair);
    return 0;
}

void CloseSocketPair(SocketPair* pair) {
    if (pair->plugin != INVALID_SOCKET) closesocket(pair->plugin);
    if (pair->peer != INVALID_SOCKET) closesocket(pair->peer);
    pair->plugin = INVALID_SOCKET;
    pair->peer = INVALID_SOCKET;
}

int PeerSend(SocketPair* pair, const std::string& bytes, int endStream) {
    size_t done = 0;
    while (done < bytes.size()) {
        // send may take fewer bytes than offered, so the loop continues from done.
        int n = send(pair->peer, bytes.data() + done, (int)(bytes.size() - done), 0);
        if (n <= 0) return 0;
        done += (size_t)n;
    }
    if (endStream) shutdown(pair->peer, SD_SEND);
    return 1;
}

std::string PeerReadToEnd(SocketPair* pair) {
    std::string result;
    char buffer[8192];
    for (;;) {
        int n = recv(pair->peer, buffer, sizeof buffer, 0);
        // End of stream, an error and the receive time-out all end the loop alike, so the result
        // may be incomplete.
        if (n <= 0) break;
        result.append(buffer, (size_t)n);
    }
    return result;
}
