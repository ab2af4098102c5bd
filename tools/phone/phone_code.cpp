/*
 * Makes a random pairing code and keeps it as one line in a state file, so that later starts get
 * the same code. LoadPairingCode drives the rest: it tries the stored file first, and when there
 * is none, or a new code is asked for, it makes the folders, draws a code and writes it. The
 * helpers report through a return value and a why text, and an empty why after a failed read means
 * that the file does not exist yet.
 */
#include "phone_code.h"

#include "phone_handshake.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

const char CodeAlphabet[] = "23456789ABCDEFGHJKLMNPQRSTUVWXYZ";

static const char CodeFileName[] = "pairing-code";

int MakePairingCode(std::string* code) {
    unsigned char random[CodeLength];
    // getrandom may be interrupted or return fewer bytes than asked, so the loop continues from
    // what it already has.
    for (size_t got = 0; got < sizeof random;) {
        ssize_t n = getrandom(random + got, sizeof random - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return 0;
        got += (size_t)n;
    }
    code->clear();
    // A dash goes before characters 4 and 8, which gives 14 characters in all. A random byte of
    // 41, for example, becomes 41 & 31 = 9, the letter B.
    for (int i = 0; i < CodeLength; i++) {
        if (i > 0 && i % CodeGroup == 0) *code += '-';
        *code += CodeAlphabet[random[i] & 31];
    }
    return 1;
}

std::string StateFolder() {
    const char* config = getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') return std::string(config) + "/vantrel-phone";
    const char* home = getenv("HOME");
    if (home && home[0] == '/') return std::string(home) + "/.config/vantrel-phone";
    return "";
}

// Makes folder and the folders above it that are missing; only the last one
// is private, the ones above are what a config folder usually is.
static int MakeFolders(const std::string& folder, std::string* why) {
    // Starts at 1 to skip the leading slash. For /home/u/.config/vantrel-phone it tries /home,
    // /home/u and /home/u/.config with mode 0755, then the full path with 0700.
    for (size_t at = 1; at <= folder.size(); at++) {
        if (at < folder.size() && folder[at] != '/') continue;
        std::string part = folder.substr(0, at);
        mode_t mode = at == folder.size() ? 0700 : 0755;
        if (mkdir(part.c_str(), mode) != 0 && errno != EEXIST) {
            *why = "cannot make the folder " + part + ": " + strerror(errno);
            return 0;
        }
    }
    return 1;
}

static int ReadCodeFile(const std::string& path, std::string* code, std::string* why) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) {
        // A missing file leaves why empty, which LoadPairingCode takes as leave to make a code.
        // Any other error, such as ELOOP for a symbolic link, is reported.
        if (errno != ENOENT) *why = "cannot read " + path + ": " + strerror(errno);
        return 0;
    }
    char text[128];
    ssize_t n = read(fd, text, sizeof text - 1);
    close(fd);
    if (n < 0) {
        *why = "cannot read " + path + ": " + strerror(errno);
        return 0;
    }
    text[n] = 0;
    text[strcspn(text, "\r\n")] = 0;
    char key[64];
    // The normalised form serves just as a check here; the caller gets the text as it stands in
    // the file.
    if (NormalisePairingCode(text, key) == 0) {
        *why = path + " holds no pairing code; start with --new-code to make a new one";
        return 0;
    }
    *code = text;
    return 1;
}

// Written under a temporary name and renamed into place, so that a crash
// never leaves half a code behind.
static int WriteCodeFile(const std::string& folder, const std::string& code, std::string* why) {
    std::string path = folder + "/" + CodeFileName;
    std::string temp = path + ".new";
    // A temporary file left by an interrupted run would make O_EXCL fail.
    unlink(temp.c_str());
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        *why = "cannot write " + temp + ": " + strerror(errno);
        return 0;
    }
    std::string line = code + "\n";
    // The data is synced before the rename, so the final name does not come to point at unwritten
    // contents.
    int ok = write(fd, line.data(), line.size()) == (ssize_t)line.size() && fsync(fd) == 0;
    int err = errno;
    if (close(fd) != 0 && ok) {
        ok = 0;
        err = errno;
    }
    if (ok && rename(temp.c_str(), path.c_str()) != 0) {
        ok = 0;
        err = errno;
    }
    if (!ok) {
        unlink(temp.c_str());
        *why = "cannot write " + path + ": " + strerror(err);
    }
    return ok;
}

int LoadPairingCode(const std::string& folder, int renew, std::string* code, std::string* why) {
    why->clear();
    if (folder.empty()) {
        *why = "no place for the pairing code (neither XDG_CONFIG_HOME nor HOME is set); give one with --code";
        return 0;
    }
    if (!renew && ReadCodeFile(folder + "/" + CodeFileName, code, why)) return 1;
    // A file that exists but cannot be used stops here and is not overwritten; it takes renew to
    // replace it.
    if (!why->empty()) return 0;
    if (!MakeFolders(folder, why)) return 0;
    if (!MakePairingCode(code)) {
        *why = "no random numbers for a pairing code";
        return 0;
    }
    return WriteCodeFile(folder, *code, why);
}
