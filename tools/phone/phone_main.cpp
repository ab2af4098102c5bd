// vantrel-phone: serves a folder of this computer as a Vantrel phone, for
// testing the plug-in and phone apps against each other. Built a second time
// as vantrel-phone-faulty (VANTREL_PHONE_FAULTS), which takes --fault=NAME
// and exists for the conformance checker's tests only.
#include "phone_code.h"
#include "phone_discovery.h"
#include "phone_faults.h"
#include "phone_handshake.h"
#include "phone_log.h"
#include "phone_options.h"
#include "phone_paths.h"
#include "phone_requests.h"
#include "phone_slowdown.h"

#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

enum {
    MaxConnections = 64,  // more at once are turned away rather than exhausting threads and descriptors
    DrainBytesMax = 1 << 20,
};

struct Connection {
    int sock;
    uint32_t addr;  // the client's IPv4 address, network order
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

static void SleepMs(int64_t ms) {
    struct timespec left = {(time_t)(ms / 1000), (long)(ms % 1000) * 1000000};
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

// Holds back the greeting of an address that keeps guessing the code.
// Returns 0 when the connection is to be closed at once.
static int WaitForGreeting(const Connection* c) {
    int64_t wait = ReserveGreeting(c->addr);
    if (wait == SlowdownTurnAway) {
        LogLine("%s turned away: slowed down after wrong pairing codes, and others of this address are waiting",
                c->peer);
        return 0;
    }
    if (wait > 0) {
        LogLine("%s slowed down after wrong pairing codes: greeting in %.1f s", c->peer, wait / 1000.0);
        SleepMs(wait);
        EndSlowdownWait(c->addr);
    }
    return 1;
}

static void ServeConnection(Connection* c) {
    if (!WaitForGreeting(c)) {
        close(c->sock);
        return;
    }
    const char* why = "";
    int outcome = RunHandshake(c->sock, c->options->key, c->options->keyLen, c->options->name.c_str(), &why);
    if (outcome == HandshakePaired) {
        RequestContext ctx;
        ctx.sock = c->sock;
        ctx.rootFd = c->rootFd;
        ctx.rootSt = c->rootSt;
        ctx.peer = c->peer;
        ctx.readOnly = c->options->readOnly;
        ServeRequest(&ctx);
    } else if (outcome == HandshakeWrongProof) {
        int inARow = 0;
        int64_t delay = CountWrongProof(c->addr, &inARow);
        if (delay > 0) {
            LogLine("%s pairing -> %s (%d in a row); this address now waits %.1f s before each greeting", c->peer,
                    why, inARow, delay / 1000.0);
        } else {
            LogLine("%s pairing -> %s (%d in a row)", c->peer, why, inARow);
        }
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

// Every IPv4 address the phone can be reached at from the network: what the
// user types into the PC when broadcasts do not get through.
static void ShowAddresses(const PhoneOptions& options) {
    if (options.bind != "0.0.0.0") {
        printf("  address: %s\n", options.bind.c_str());
        return;
    }
    struct ifaddrs* list = nullptr;
    int shown = 0;
    if (getifaddrs(&list) == 0) {
        for (struct ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET) continue;
            if (!(i->ifa_flags & IFF_UP) || (i->ifa_flags & IFF_LOOPBACK)) continue;
            char text[INET_ADDRSTRLEN];
            inet_ntop(AF_INET, &((struct sockaddr_in*)i->ifa_addr)->sin_addr, text, sizeof text);
            printf("  address: %s (%s)\n", text, i->ifa_name);
            shown++;
        }
        freeifaddrs(list);
    }
    if (shown == 0) printf("  address: none yet besides this computer itself (127.0.0.1); join a network\n");
}

static void ShowBanner(const PhoneOptions& options, const std::string& codeSource) {
    LogLine("vantrel-phone \"%s\" serving %s on %s:%d (TCP and UDP), time-out %d s%s", options.name.c_str(),
            options.root.c_str(), options.bind.c_str(), options.port, options.timeoutSeconds,
            options.readOnly ? ", read-only" : "");
    printf("To pair from the PC, open this phone in Vantrel (or \"Add phone by address\") and type the code:\n");
    printf("  name:    %s\n", options.name.c_str());
    printf("  code:    %s  (%s)\n", options.code.c_str(), codeSource.c_str());
    ShowAddresses(options);
    if (options.port != PhonePort) printf("  port:    %d (the plug-in itself uses %d)\n", options.port, (int)PhonePort);
    fflush(stdout);
}

// Takes the pairing code from --code, or from the state file (made there on
// the first start, or with --new-code). Returns 0 with a message shown.
static int SettlePairingCode(PhoneOptions* options, std::string* source) {
    std::string why;
    if (options->codeGiven) {
        *source = "given with --code";
        return 1;
    }
    std::string folder = StateFolder();
    if (!LoadPairingCode(folder, options->newCode, &options->code, &why) || !SetPairingKey(options, &why)) {
        fprintf(stderr, "vantrel-phone: %s\n", why.c_str());
        return 0;
    }
    *source = (options->newCode ? "new, kept in " : "kept in ") + folder + "/pairing-code";
    return 1;
}

int main(int argc, char** argv) {
#ifdef VANTREL_PHONE_FAULTS
    // --fault=NAME comes first and is taken off before the usual options.
    if (argc > 1 && !strncmp(argv[1], "--fault=", 8)) {
        phoneFault = FaultFromName(argv[1] + 8);
        if (phoneFault < 0) {
            fprintf(stderr, "vantrel-phone-faulty: faults: %s\n", FaultNames);
            return 2;
        }
        argv[1] = argv[0];
        argv++;
        argc--;
    }
#endif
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
    std::string codeSource;
    if (!SettlePairingCode(&options, &codeSource)) return 1;
    SetSlowdownTimings(options.slowdown);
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
    // Before the responder starts, so that no log line lands inside the banner;
    // queries that come meanwhile wait in the socket.
    ShowBanner(options, codeSource);
    pthread_t udpThread;
    if (pthread_create(&udpThread, nullptr, DiscoveryThread, &discovery) != 0) {
        fprintf(stderr, "vantrel-phone: cannot start the discovery responder\n");
        return 1;
    }
    pthread_detach(udpThread);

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
        c->addr = from.sin_addr.s_addr;
        char addr[INET_ADDRSTRLEN];
        inet_ntop(AF_INET, &from.sin_addr, addr, sizeof addr);
        snprintf(c->peer, sizeof c->peer, "%s:%u", addr, ntohs(from.sin_port));
        c->options = &options;
        c->rootFd = rootFd;
        c->rootSt = rootSt;
        if (options.once || phoneFault == FaultOneAtATime) {
            ServeConnection(c);
            delete c;
            if (options.once) return 0;
            continue;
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
