// A connected loopback TCP pair for framing tests.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <string>
#include <vector>

struct SocketPair {
    SOCKET plugin;  // the side the plug-in's functions use
    SOCKET peer;    // the side the test writes and reads raw
};

// Returns 1 with both ends connected over 127.0.4.1 (ephemeral port).
int OpenSocketPair(SocketPair* pair);
void CloseSocketPair(SocketPair* pair);
// Sends raw bytes from the peer side, then (if endStream) shuts its sending side.
int PeerSend(SocketPair* pair, const std::string& bytes, int endStream);
// Reads on the peer side until the plug-in side ends the stream.
std::string PeerReadToEnd(SocketPair* pair);
