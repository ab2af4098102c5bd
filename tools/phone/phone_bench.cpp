// Throughput of vantrel-phone on loopback: starts a simulator on 127.0.0.21,
// downloads and uploads one large file through it, and prints the rates.
// usage: vantrel-phone-bench --phone PATH [--mib N] [--dir DIR]
#include "phone_crypto.h"
#include "phone_handshake.h"
#include "phone_wire.h"

#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <spawn.h>
#include <string>
#include <sys/random.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

extern char** environ;

static const char BenchAddr[] = "127.0.0.21";
// The simulator gets this code through --code and Pair derives its key from it, so both ends must
// keep using the same constant or the handshake fails.
static const char BenchCode[] = "BENCH1";
// main writes the test file in whole buffers, so this must divide 1 MiB evenly. Otherwise the file
// would end up larger than size, and BenchGet would reject the announced length.
enum { BenchBuffer = 1 << 20 };

// Binds to port 0, which lets the kernel choose a free port, and reads the choice back with
// getsockname. The socket is closed again so that the simulator can bind the same port. Returns -1
// on failure.
static int FreePort() {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    inet_pton(AF_INET, BenchAddr, &sa.sin_addr);
    socklen_t len = sizeof sa;
    int port = -1;
    if (fd >= 0 && bind(fd, (struct sockaddr*)&sa, sizeof sa) == 0 &&
        getsockname(fd, (struct sockaddr*)&sa, &len) == 0) {
        port = ntohs(sa.sin_port);
    }
    if (fd >= 0) close(fd);
    return port;
}

static int Connect(int port) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    struct sockaddr_in sa;
    memset(&sa, 0, sizeof sa);
    sa.sin_family = AF_INET;
    sa.sin_port = htons((uint16_t)port);
    inet_pton(AF_INET, BenchAddr, &sa.sin_addr);
    if (fd < 0 || connect(fd, (struct sockaddr*)&sa, sizeof sa) != 0) {
        if (fd >= 0) close(fd);
        return -1;
    }
    // The requests go out as several small sends; without this, Nagle's algorithm could hold one
    // back until the previous one is acknowledged and distort the timing.
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// The client's side of the handshake; returns the paired socket or -1.
static int Pair(int port) {
    int fd = Connect(port);
    if (fd < 0) return -1;
    char magic[4];
    // message is a label byte and two 16-byte nonces (33), answer is the client's nonce and a
    // 32-byte HMAC (48), and reply is a status byte and a 32-byte HMAC (33).
    unsigned char phoneNonce[16], clientNonce[16], message[33], answer[48], reply[33], expected[32];
    std::vector<char> name(65536);
    size_t nameLen = 0;
    char key[64];
    size_t keyLen = NormalisePairingCode(BenchCode, key);
    // The phone speaks first: 4 bytes of magic, its nonce, then its name. The name is not used
    // here, but it has to be read so that the next read starts at the reply.
    if (!RecvAll(fd, magic, 4) || memcmp(magic, "VTR1", 4) != 0 || !RecvAll(fd, phoneNonce, 16) ||
        !RecvWireString(fd, name.data(), &nameLen) || getrandom(clientNonce, 16, 0) != 16) {
        close(fd);
        return -1;
    }
    message[0] = PhoneLabelClient;
    memcpy(message + 1, phoneNonce, 16);
    memcpy(message + 17, clientNonce, 16);
    memcpy(answer, clientNonce, 16);
    HmacSha256(key, keyLen, message, 33, answer + 16);
    // The phone's proof covers the nonces in swapped order, so the client's own HMAC sent back to
    // it would not match.
    message[0] = PhoneLabelPhone;
    memcpy(message + 1, clientNonce, 16);
    memcpy(message + 17, phoneNonce, 16);
    HmacSha256(key, keyLen, message, 33, expected);
    if (!SendAll(fd, answer, 48) || !RecvAll(fd, reply, 33) || reply[0] != 0 ||
        memcmp(reply + 1, expected, 32) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

// Returns 0 for success, -1 when the connection broke, or the phone's non-zero status. A text
// follows a non-zero status and is read and printed here. Callers go on only after 0.
static int RecvStatusByte(int fd) {
    unsigned char status;
    if (!RecvAll(fd, &status, 1)) return -1;
    if (status != 0) {
        std::vector<char> text(65536);
        size_t len = 0;
        RecvWireString(fd, text.data(), &len);
        fprintf(stderr, "status %d: %s\n", status, text.data());
    }
    return status;
}

static double Seconds(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Pairing is done before the clock starts; the request, the reply header and the data are timed.
// Returns 1 only when all size bytes arrived.
static int BenchGet(int port, uint64_t size, std::vector<char>* buffer) {
    int fd = Pair(port);
    if (fd < 0) return 0;
    unsigned char code = ReqGet;
    auto start = std::chrono::steady_clock::now();
    // mtime is received just to get past it to the file data; announced must equal size, because
    // the loop below counts up to size.
    uint64_t got = 0, announced = 0, mtime = 0;
    int ok = SendAll(fd, &code, 1) && SendWireString(fd, "/big.bin", 8) && RecvStatusByte(fd) == 0 &&
             RecvU64(fd, &announced) && RecvU64(fd, &mtime) && announced == size;
    while (ok && got < size) {
        // Plain recv takes whatever has arrived, up to the buffer size, and the bytes are dropped.
        // A result of 0 means the phone closed early and counts as a failure.
        ssize_t n = recv(fd, buffer->data(), buffer->size(), 0);
        if (n <= 0) ok = 0;
        else got += (uint64_t)n;
    }
    double s = Seconds(start);
    close(fd);
    // The amount is in binary MiB but the rate in decimal MB: 1024 MiB in 1.000 s prints 1074
    // MB/s.
    if (ok) printf("get: %llu MiB in %.3f s = %.0f MB/s\n", (unsigned long long)(size >> 20), s, size / s / 1e6);
    return ok;
}

static int BenchPut(int port, uint64_t size, std::vector<char>* buffer) {
    int fd = Pair(port);
    if (fd < 0) return 0;
    unsigned char code = ReqPut, overwrite = 1;
    auto start = std::chrono::steady_clock::now();
    // The phone answers the request header with a first status, and no file data is sent unless
    // that status is 0.
    int ok = SendAll(fd, &code, 1) && SendWireString(fd, "/up.bin", 7) && SendAll(fd, &overwrite, 1) &&
             SendU64(fd, size) && SendU64(fd, 0) && RecvStatusByte(fd) == 0;
    for (uint64_t sent = 0; ok && sent < size;) {
        size_t n = size - sent < buffer->size() ? (size_t)(size - sent) : buffer->size();
        ok = SendAll(fd, buffer->data(), n);
        sent += n;
    }
    // A second status follows the data. The clock stops after it, so bytes still waiting in socket
    // buffers are not counted as delivered.
    ok = ok && RecvStatusByte(fd) == 0;
    double s = Seconds(start);
    close(fd);
    if (ok) printf("put: %llu MiB in %.3f s = %.0f MB/s\n", (unsigned long long)(size >> 20), s, size / s / 1e6);
    return ok;
}

int main(int argc, char** argv) {
    const char* phone = nullptr;
    const char* dir = "/tmp";
    long mib = 1024;
    // Options are read as name and value pairs, so a last argument without a value is not looked
    // at.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (!strcmp(argv[i], "--phone")) phone = argv[i + 1];
        else if (!strcmp(argv[i], "--mib")) mib = strtol(argv[i + 1], nullptr, 10);
        else if (!strcmp(argv[i], "--dir")) dir = argv[i + 1];
    }
    if (!phone || mib <= 0) {
        fprintf(stderr, "usage: %s --phone PATH [--mib N] [--dir DIR]\n", argv[0]);
        return 2;
    }
    uint64_t size = (uint64_t)mib << 20;
    std::string root = std::string(dir) + "/vantrel-bench-XXXXXX";
    // mkdtemp replaces the X characters inside root itself, so the paths built from root must come
    // after this call.
    if (!mkdtemp(&root[0])) {
        perror("mkdtemp");
        return 1;
    }
    std::string big = root + "/big.bin", up = root + "/up.bin";
    std::vector<char> buffer(BenchBuffer);
    for (size_t i = 0; i < buffer.size(); i++) buffer[i] = (char)(i * 7 + 3);
    int out = open(big.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    for (uint64_t written = 0; out >= 0 && written < size; written += buffer.size()) {
        if (write(out, buffer.data(), buffer.size()) != (ssize_t)buffer.size()) {
            perror("write");
            return 1;
        }
    }
    if (out >= 0) close(out);

    int port = FreePort();
    std::string portText = std::to_string(port);
    const char* args[] = {phone, "--name", "bench", "--code", BenchCode, "--root", root.c_str(), "--bind",
                          BenchAddr, "--port", portText.c_str(), nullptr};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t child = -1;
    // posix_spawn does not search PATH, so --phone has to be a path to the program. The child's
    // standard output goes to /dev/null, which keeps the printed rates apart from its messages.
    int spawned = posix_spawn(&child, phone, &actions, nullptr, (char* const*)args, environ) == 0;
    posix_spawn_file_actions_destroy(&actions);

    int ok = 0;
    if (spawned) {
        // Waits until the simulator accepts connections, for about 5 seconds at most (100 tries,
        // 50 ms apart). If it never does, the connect in BenchGet fails and the run is reported as
        // failed.
        for (int i = 0; i < 100; i++) {
            int fd = Connect(port);
            if (fd >= 0) {
                close(fd);
                break;
            }
            usleep(50000);
        }
        ok = BenchGet(port, size, &buffer) && BenchPut(port, size, &buffer);
        kill(child, SIGTERM);
        // The child is reaped before the files are removed, so it can no longer write into the
        // folder that rmdir needs empty.
        waitpid(child, nullptr, 0);
    }
    unlink(big.c_str());
    unlink(up.c_str());
    rmdir(root.c_str());
    if (!ok) fprintf(stderr, "benchmark failed\n");
    return ok ? 0 : 1;
}
