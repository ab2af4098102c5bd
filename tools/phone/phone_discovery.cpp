#include "phone_discovery.h"

#include "connection/protocol.h"
#include "phone_faults.h"
#include "phone_log.h"

#include <arpa/inet.h>
#include <cerrno>
#include <cstring>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

static int OpenUdp(in_addr_t addr, int port, std::string* why) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (fd < 0) {
        *why = std::string("UDP socket: ") + strerror(errno);
        return -1;
    }
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    setsockopt(fd, SOL_SOCKET, SO_BROADCAST, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    sa.sin_addr.s_addr = addr;
    if (bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
        char text[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &sa.sin_addr, text, sizeof text);
        *why = std::string("UDP bind ") + text + ":" + std::to_string(port) + ": " + strerror(errno);
        close(fd);
        return -1;
    }
    return fd;
}

// With a chosen address, broadcasts still reach only a socket bound to
// 0.0.0.0, while a reply sent from that socket would take whatever source
// address the route gives. So there are two sockets on the same port (both
// with SO_REUSEADDR): the wildcard one receives broadcasts, the one bound to
// the chosen address receives queries sent to it directly (Linux delivers a
// unicast datagram to the most specific socket), and every reply leaves
// through the bound one, so its source is the chosen address and port.
int OpenDiscovery(const char* bindAddr, int port, DiscoverySockets* out, std::string* why) {
    out->wildcard = -1;
    out->bound = -1;
    struct in_addr chosen;
    if (inet_pton(AF_INET, bindAddr, &chosen) != 1) {
        *why = std::string("not an IPv4 address: ") + bindAddr;
        return 0;
    }
    out->wildcard = OpenUdp(htonl(INADDR_ANY), port, why);
    if (out->wildcard < 0) return 0;
    if (chosen.s_addr != htonl(INADDR_ANY)) {
        out->bound = OpenUdp(chosen.s_addr, port, why);
        if (out->bound < 0) {
            close(out->wildcard);
            out->wildcard = -1;
            return 0;
        }
    }
    return 1;
}

void ServeDiscovery(const DiscoverySockets* sockets, const char* name) {
    char reply[DiscoveryReplyMax];
    size_t nameLen = strlen(name);
    if (nameLen > DiscoveryNameMax) nameLen = DiscoveryNameMax;  // the options check prevents this
    memcpy(reply, DiscoveryReplyStart, sizeof DiscoveryReplyStart);
    memcpy(reply + 5, name, nameLen);
    int replyFd = sockets->bound >= 0 ? sockets->bound : sockets->wildcard;

    struct pollfd fds[2];
    int count = 0;
    fds[count].fd = sockets->wildcard;
    fds[count++].events = POLLIN;
    if (sockets->bound >= 0) {
        fds[count].fd = sockets->bound;
        fds[count++].events = POLLIN;
    }
    for (;;) {
        if (poll(fds, (nfds_t)count, -1) < 0) {
            if (errno == EINTR) continue;
            LogLine("discovery stopped: %s", strerror(errno));
            return;
        }
        for (int i = 0; i < count; i++) {
            if (!(fds[i].revents & POLLIN)) continue;
            char query[64];
            struct sockaddr_in from;
            socklen_t fromLen = sizeof from;
            ssize_t n = recvfrom(fds[i].fd, query, sizeof query, 0, (struct sockaddr*)&from, &fromLen);
            if (n != 5 || memcmp(query, DiscoveryQuery, sizeof DiscoveryQuery) != 0) continue;
            if (phoneFault == FaultSilentDiscovery) continue;
            char peer[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &from.sin_addr, peer, sizeof peer);
            ssize_t sent = sendto(replyFd, reply, 5 + nameLen, 0, (struct sockaddr*)&from, fromLen);
            LogLine("%s:%u discovery -> %s", peer, ntohs(from.sin_port), sent < 0 ? strerror(errno) : "answered");
        }
    }
}
