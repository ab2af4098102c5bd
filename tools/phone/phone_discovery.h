// The discovery responder: answers each "VTR1?" datagram on the phone port
// with "VTR1!" and the phone's name, to the address and port it came from.
#pragma once
#include <string>

struct DiscoverySockets {
    int wildcard;  // bound to 0.0.0.0: the only kind of socket that receives broadcasts
    int bound;     // bound to the chosen address, or -1 when none was chosen
};

enum {
    DiscoveryReplyMax = 127,
    DiscoveryNameMax = DiscoveryReplyMax - 5,
};

// Opens the sockets. bindAddr is dotted IPv4 text ("0.0.0.0" for any).
// Returns 1, or 0 with *why set.
int OpenDiscovery(const char* bindAddr, int port, DiscoverySockets* out, std::string* why);

// Answers queries until the program ends.
void ServeDiscovery(const DiscoverySockets* sockets, const char* name);
