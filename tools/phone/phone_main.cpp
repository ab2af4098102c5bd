// vantrel-phone: serves a folder of this computer as a Vantrel phone, for
// testing the plug-in and phone apps against each other.
#include "phone_discovery.h"
#include "phone_handshake.h"
#include "phone_log.h"
#include "phone_options.h"
#include "phone_paths.h"
#include "phone_requests.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

enum {
    MaxConnections = 64,  // more at once are turned away rather than exhausting threads and descriptors
    DrainBytesMax = 1 << 20,
};

struct Connection {
    int sock;
    char peer[32];
    const PhoneOptions* options;
    int rootFd;
    struct stat rootSt;
};

static std::atomic<int> activeConnections(0);

// Closes after the peer has seen everything: our side is shut first, and a
// few bytes the client may still send are read, so that the close does not
// reset the connection and discard the last reply.
static void CloseGracefully(int sock) {
    shutdown(sock, SHUT_WR);
    struct timeval tv = {1, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    char sink[4096];
    for (size_t total = 0; total < DrainBytesMax;) {
        ssize_t n = recv(sock, sink, sizeof sink, 0);
        if (n <= 0) break;
        total += (size_t)n;
    }
    close(sock);
}

static void ServeConnection(Connection* c) {
    const char* why = "";
    if (RunHandshake(c->sock, c->options->key, c->options->keyLen, c->options->name.c_str(), &why)) {
        RequestContext ctx;
        ctx.sock = c->sock;
        ctx.rootFd = c->rootFd;
        ctx.rootSt = c->rootSt;
        ctx.peer = c->peer;
        ServeRequest(&ctx);
    } else {
        LogLine("%s pairing -> %s", c->peer, why);
    }
    CloseGracefully(c->sock);
}

static void* ConnectionThread(void* arg) {
    Connection* c = (Connection*)arg;
    ServeConnection(c);
    delete c;
    activeConnections--;
    return nullptr;
}

static int OpenListener(const PhoneOptions& options) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)options.port);
    inet_pton(AF_INET, options.bind.c_str(), &sa.sin_addr);
    if (bind(fd, (struct sockaddr*)&sa, sizeof sa) != 0 || listen(fd, 64) != 0) {
        int err = errno;
        close(fd);
        errno = err;
        return -1;
    }
    return fd;
}

static void PrepareSocket(int sock, int timeoutSeconds) {
    struct timeval tv = {timeoutSeconds, 0};
    setsockopt(sock, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    setsockopt(sock, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    int one = 1;
    setsockopt(sock, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Every connection holds a few descriptors, and deep folder walks one per
// level: take what the system allows.
static void RaiseDescriptorLimit() {
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        setrlimit(RLIMIT_NOFILE, &limit);
    }
}

struct DiscoveryJob {
    DiscoverySockets sockets;
    std::string name;
};

static void* DiscoveryThread(void* arg) {
    DiscoveryJob* job = (DiscoveryJob*)arg;
    ServeDiscovery(&job->sockets, job->name.c_str());
    return nullptr;
}

int main(int argc, char** argv) {
    PhoneOptions options;
    std::string why;
    if (!ParsePhoneOptions(argc, argv, &options, &why)) {
        if (why.empty()) {
            fputs(PhoneUsage, stdout);
            return 0;
        }
        fprintf(stderr, "vantrel-phone: %s\n%s", why.c_str(), PhoneUsage);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    // A file-size limit then fails the write (EFBIG) like a full disk,
    // instead of ending the program.
    signal(SIGXFSZ, SIG_IGN);
    RaiseDescriptorLimit();

    int rootFd = open(options.root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat rootSt;
    if (rootFd < 0 || fstat(rootFd, &rootSt) != 0) {
        fprintf(stderr, "vantrel-phone: cannot open the folder %s: %s\n", options.root.c_str(), strerror(errno));
        return 1;
    }
    if (!ChooseConfinement(rootFd)) {
        fprintf(stderr, "vantrel-phone: cannot open the folder %s below itself: %s\n", options.root.c_str(),
                strerror(errno));
        return 1;
    }
    // On stderr: stdout starts with the line that says the phone serves.
    fprintf(stderr, "vantrel-phone: paths are confined to the folder by %s\n", ConfinementText());

    static DiscoveryJob discovery;  // read by the responder until the program ends
    discovery.name = options.name;
    if (!OpenDiscovery(options.bind.c_str(), options.port, &discovery.sockets, &why)) {
        fprintf(stderr, "vantrel-phone: %s\n", why.c_str());
        return 1;
    }
    int listener = OpenListener(options);
    if (listener < 0) {
        fprintf(stderr, "vantrel-phone: cannot listen on %s:%d: %s\n", options.bind.c_str(), options.port,
                strerror(errno));
        return 1;
    }
    pthread_t udpThread;
    if (pthread_create(&udpThread, nullptr, DiscoveryThread, &discovery) != 0) {
        fprintf(stderr, "vantrel-phone: cannot start the discovery responder\n");
        return 1;
    }
    pthread_detach(udpThread);

    LogLine("vantrel-phone \"%s\" serving %s on %s:%d (TCP and UDP), time-out %d s", options.name.c_str(),
            options.root.c_str(), options.bind.c_str(), options.port, options.timeoutSeconds);

    for (;;) {
        struct sockaddr_in from;
        socklen_t fromLen = sizeof from;
        int sock = accept4(listener, (struct sockaddr*)&from, &fromLen, SOCK_CLOEXEC);
        if (sock < 0) {
            if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
                if (errno == EMFILE || errno == ENFILE) usleep(100000);
                continue;
            }
            fprintf(stderr, "vantrel-phone: accept: %s\n", strerror(errno));
            return 1;
        }
        PrepareSocket(sock, options.timeoutSeconds);
        Connection* c = new Connection;
        c->sock = sock;
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
        snprintf(c->peer, sizeof c->peer, "%s:%u", addr, ntohs(from.sin_port));
        c->options = &options;
        c->rootFd = rootFd;
        c->rootSt = rootSt;
        if (options.once) {
            ServeConnection(c);
            delete c;
            return 0;
        }
        if (activeConnections.fetch_add(1) >= MaxConnections) {
            activeConnections--;
            LogLine("%s turned away: %d connections already open", c->peer, (int)MaxConnections);
            close(sock);
            delete c;
            continue;
        }
        pthread_t thread;
        pthread_attr_t attr;
        pthread_attr_init(&attr);
        pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
        int started = pthread_create(&thread, &attr, ConnectionThread, c) == 0;
        pthread_attr_destroy(&attr);
        if (!started) {
            activeConnections--;
            LogLine("%s turned away: cannot start a thread", c->peer);
            close(sock);
            delete c;
        }
    }
}
