#include "phone_confine.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

// Set once by ChooseConfinement before any connection is served.
static int confineMode = 0;
static int renameFallback = 0;  // RENAME_NOREPLACE is not tried at all
static int noHardLinks = 0;     // linkat is not tried at all

static int OpenWithOpenat2(int rootFd, const std::string& rel, int flags) {
    struct open_how how;
    memset(&how, 0, sizeof how);
    how.flags = (unsigned long long)(flags | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
    const char* path = rel.empty() ? "." : rel.c_str();
    for (;;) {
        long fd = syscall(SYS_openat2, rootFd, path, &how, sizeof how);
        if (fd >= 0 || errno != EINTR) return (int)fd;
    }
}

static int OpenAtRetrying(int dirFd, const char* name, int flags) {
    for (;;) {
        int fd = openat(dirFd, name, flags | O_NOFOLLOW | O_CLOEXEC);
        if (fd >= 0 || errno != EINTR) return fd;
    }
}

static int IsLinkAt(int dirFd, const char* name) {
    struct stat st;
    return fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

// Opens one component below dirFd, never through a link: O_NOFOLLOW makes
// the kernel refuse a link as the last (and here only) component, but with
// O_PATH it would hand out the link itself, and with O_DIRECTORY report it
// as "not a folder"; both are turned into ELOOP.
static int OpenComponent(int dirFd, const char* name, int flags) {
    if (!strcmp(name, ".") || !strcmp(name, "..") || !*name || strchr(name, '/')) {
        errno = EXDEV;
        return -1;
    }
    int fd = OpenAtRetrying(dirFd, name, flags);
    if (fd < 0) {
        int err = errno;
        errno = (err == ENOTDIR && IsLinkAt(dirFd, name)) ? ELOOP : err;
        return -1;
    }
    struct stat st;
    if ((flags & O_PATH) && fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
        close(fd);
        errno = ELOOP;
        return -1;
    }
    return fd;
}

static int OpenByWalk(int rootFd, const std::string& rel, int flags) {
    if (rel.empty()) return OpenAtRetrying(rootFd, ".", flags);
    int dirFd = rootFd;  // owned once it differs from rootFd
    size_t at = 0;
    for (;;) {
        size_t slash = rel.find('/', at);
        std::string part = rel.substr(at, slash == std::string::npos ? std::string::npos : slash - at);
        int last = slash == std::string::npos;
        int fd = OpenComponent(dirFd, part.c_str(), last ? flags : O_PATH | O_DIRECTORY);
        int err = errno;
        if (dirFd != rootFd) close(dirFd);
        if (fd < 0 || last) {
            errno = err;
            return fd;
        }
        dirFd = fd;
        at = slash + 1;
    }
}

static volatile sig_atomic_t trappedCall = 0;

static void NoteTrappedCall(int) { trappedCall = 1; }

// Some sandboxes (Android's for apps among them) answer a call they forbid
// with SIGSYS instead of an error, which would end the program. During the
// probe that signal only marks openat2 as missing; the call's result is not
// a descriptor then.
static int HasOpenat2(int rootFd) {
    struct sigaction trap, old;
    memset(&trap, 0, sizeof trap);
    trap.sa_handler = NoteTrappedCall;
    sigemptyset(&trap.sa_mask);
    int installed = sigaction(SIGSYS, &trap, &old) == 0;
    trappedCall = 0;
    int fd = OpenWithOpenat2(rootFd, "", O_PATH | O_DIRECTORY);
    int trapped = trappedCall;
    if (installed) sigaction(SIGSYS, &old, nullptr);
    if (trapped || fd < 0) return 0;
    close(fd);
    return 1;
}

int ChooseConfinement(int rootFd) {
    const char* forced = getenv("VANTREL_PHONE_TEST_FALLBACK");
    int forceWalk = forced && (!strcmp(forced, "walk") || !strcmp(forced, "walk-nolinks"));
    noHardLinks = forced && !strcmp(forced, "walk-nolinks");
    renameFallback = forceWalk;
    if (!forceWalk && HasOpenat2(rootFd)) {
        confineMode = ConfineBeneath;
        return confineMode;
    }
    // ENOSYS before Linux 5.6 and under qemu-user; a sandbox may also
    // forbid the call (EPERM or SIGSYS). The walk needs only openat.
    int fd = OpenByWalk(rootFd, "", O_PATH | O_DIRECTORY);
    if (fd < 0) return 0;
    close(fd);
    confineMode = ConfineWalk;
    return confineMode;
}

const char* ConfinementText() {
    if (confineMode == ConfineBeneath) return "openat2 (RESOLVE_BENEATH)";
    if (noHardLinks) return "a walk one component at a time (symbolic links are not followed; no hard links)";
    return "a walk one component at a time (symbolic links are not followed)";
}

int OpenBeneath(int rootFd, const std::string& rel, int flags) {
    if (confineMode == ConfineBeneath) return OpenWithOpenat2(rootFd, rel, flags);
    return OpenByWalk(rootFd, rel, flags);
}

int FollowsInsideLinks() { return confineMode == ConfineBeneath; }

// Makes an empty placeholder at the target, which fails at once when
// anything has the name, and then renames onto it: rename replaces only
// that placeholder. A small race remains for files: a program that opens
// the placeholder in the moment between the two calls, without O_EXCL, and
// writes to it, loses that write. Folders have no such race: a placeholder
// that got entries in between makes the rename fail with ENOTEMPTY.
static int RenameOntoPlaceholder(int fromFd, const char* fromName, int toFd, const char* toName, int isDir) {
    if (isDir) {
        if (mkdirat(toFd, toName, 0700) != 0) return errno;
    } else {
        int fd = OpenAtRetrying(toFd, toName, O_WRONLY | O_CREAT | O_EXCL);
        if (fd < 0) return errno;
        close(fd);
    }
    if (renameat(fromFd, fromName, toFd, toName) == 0) return 0;
    int err = errno;
    unlinkat(toFd, toName, isDir ? AT_REMOVEDIR : 0);
    return err;
}

// Without RENAME_NOREPLACE: a second hard link fails atomically when the
// target exists; where the file system has no hard links (FAT, many FUSE
// file systems), the placeholder does the job.
static int RenameWithoutNoReplace(int fromFd, const char* fromName, int toFd, const char* toName) {
    struct stat st;
    if (fstatat(fromFd, fromName, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (S_ISDIR(st.st_mode)) return RenameOntoPlaceholder(fromFd, fromName, toFd, toName, 1);
    if (!noHardLinks) {
        if (linkat(fromFd, fromName, toFd, toName, 0) == 0) {
            if (unlinkat(fromFd, fromName, 0) == 0) return 0;
            int err = errno;
            unlinkat(toFd, toName, 0);  // the item keeps its old name only
            return err;
        }
        int err = errno;
        if (err != EPERM && err != EOPNOTSUPP && err != ENOSYS && err != EMLINK) return err;
    }
    return RenameOntoPlaceholder(fromFd, fromName, toFd, toName, 0);
}

int RenameItem(int fromFd, const char* fromName, int toFd, const char* toName, int replace) {
    if (replace) return renameat(fromFd, fromName, toFd, toName) == 0 ? 0 : errno;
    if (!renameFallback) {
        if (renameat2(fromFd, fromName, toFd, toName, RENAME_NOREPLACE) == 0) return 0;
        int err = errno;
        // ENOSYS before Linux 3.15; EINVAL where the file system lacks the flag.
        if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;
    }
    return RenameWithoutNoReplace(fromFd, fromName, toFd, toName);
}
