/*
 * Does the file system work behind delete, move and copy, addressing items by an open folder and
 * one name instead of a full path. RemoveTree and CopyItem walk a tree recursively, listing each
 * folder completely before changing anything, and stop at the first error, which they return as an
 * errno value or TreeTooDeep. Neither undoes what it has done so far. A caller that copies
 * therefore builds under a TemporaryName, renames the result on success and runs RemoveTree on it
 * after a failure.
 */
#include "phone_tree_ops.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>
#include <vector>

std::string TemporaryName() {
    unsigned char bytes[8] = {0};
    size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // cannot happen after boot; the fixed name still fails safely with EEXIST
        got += (size_t)n;
    }
    char name[48];
    // 9 characters, 16 hex digits and 5 characters make 30, well within the buffer.
    snprintf(name, sizeof name, ".vantrel-%02x%02x%02x%02x%02x%02x%02x%02x.part", bytes[0], bytes[1], bytes[2],
             bytes[3], bytes[4], bytes[5], bytes[6], bytes[7]);
    return name;
}

uint64_t MsFromTimespec(const struct timespec& t) {
    // Times before 1970 become 0, since the cast to unsigned would turn them into huge values.
    if (t.tv_sec < 0) return 0;
    return (uint64_t)t.tv_sec * 1000 + (uint64_t)t.tv_nsec / 1000000;
}

struct timespec TimespecFromMs(uint64_t ms) {
    struct timespec t;
    t.tv_sec = (time_t)(ms / 1000);
    // 1234567 ms becomes 1234 s and 567000000 ns, so the nanoseconds stay below one second as
    // futimens requires.
    t.tv_nsec = (long)(ms % 1000) * 1000000;
    return t;
}

int SetModificationTime(int fd, const struct timespec& time) {
    struct timespec times[2];
    times[0].tv_sec = 0;
    // Leaves the access time as it is; tv_sec is then ignored.
    times[0].tv_nsec = UTIME_OMIT;
    times[1] = time;
    return futimens(fd, times) == 0 ? 0 : errno;
}

// Skips "." and "..", without which the recursive walks would never end. *err is written only when
// nullptr is returned: 0 at the end of the folder, else the errno.
struct dirent* NextEntry(DIR* dir, int* err) {
    for (;;) {
        // readdir tells the end from a failure only by errno.
        errno = 0;
        struct dirent* e = readdir(dir);
        if (!e) {
            *err = errno;
            return nullptr;
        }
        if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) return e;
    }
}

// Names of a folder's entries, read fully before anything in it changes.
static int ReadNames(int dirFd, std::vector<std::string>* names) {
    // closedir also closes the descriptor it was given, so it gets a duplicate and dirFd stays
    // open for the caller.
    int fd = dup(dirFd);
    if (fd < 0) return errno;
    DIR* dir = fdopendir(fd);
    if (!dir) {
        int err = errno;
        close(fd);
        return err;
    }
    // The duplicate shares its read position with dirFd, so an earlier reading would otherwise
    // make the folder look empty.
    rewinddir(dir);
    int err = 0;
    for (struct dirent* e = NextEntry(dir, &err); e; e = NextEntry(dir, &err)) names->push_back(e->d_name);
    closedir(dir);
    return err;
}

// A folder at depth TreeDepthLimit is refused, while a file or link there is still removed. Each
// level keeps a descriptor open during its recursion, so the limit bounds descriptors as well as
// stack.
static int RemoveTreeAt(int parentFd, const char* name, int depth) {
    struct stat st;
    if (fstatat(parentFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) return unlinkat(parentFd, name, 0) == 0 ? 0 : errno;
    if (depth >= TreeDepthLimit) return TreeTooDeep;
    // O_NOFOLLOW makes the open fail if the name has become a link since fstatat, instead of
    // emptying the folder it points to.
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    std::vector<std::string> names;
    int err = ReadNames(fd, &names);
    for (size_t i = 0; i < names.size() && err == 0; i++) err = RemoveTreeAt(fd, names[i].c_str(), depth + 1);
    close(fd);
    if (err != 0) return err;
    // Comes last because only an empty folder can be removed this way.
    return unlinkat(parentFd, name, AT_REMOVEDIR) == 0 ? 0 : errno;
}

int RemoveTree(int parentFd, const char* name) { return RemoveTreeAt(parentFd, name, 0); }

static int CopyContent(int srcFd, int dstFd) {
    std::vector<char> buffer(CopyBufferSize);
    for (;;) {
        ssize_t n = read(srcFd, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return errno;
        if (n == 0) return 0;
        // write may take less than offered: with n = 100 and a first write of 60, the next pass
        // offers the remaining 40.
        for (ssize_t done = 0; done < n;) {
            ssize_t w = write(dstFd, buffer.data() + done, (size_t)(n - done));
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) return errno;
            done += w;
        }
    }
}

static int CopyItemAt(int srcFd, const struct stat& st, int dstParentFd, const char* name, int depth);

static int CopyFolderContent(int srcFd, int dstFd, int depth) {
    std::vector<std::string> names;
    int err = ReadNames(srcFd, &names);
    for (size_t i = 0; i < names.size() && err == 0; i++) {
        const char* child = names[i].c_str();
        struct stat st;
        if (fstatat(srcFd, child, &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
        if (S_ISLNK(st.st_mode)) {
            // readlinkat adds no terminator. For a link text of 5 bytes the buffer has 7, at most
            // 6 are read, and the NUL still fits at index 6.
            std::vector<char> target((size_t)st.st_size + 2);
            ssize_t n = readlinkat(srcFd, child, target.data(), target.size() - 1);
            if (n < 0) return errno;
            target[(size_t)n] = 0;
            // The link is recreated with the same text and not followed, so a relative link
            // resolves from its new place.
            err = symlinkat(target.data(), dstFd, child) == 0 ? 0 : errno;
            continue;
        }
        // O_NONBLOCK keeps the open from waiting for a writer on a named pipe, which CopyItemAt
        // then rejects. The fstat below describes the item really opened, even if the name was
        // replaced meanwhile.
        int fd = openat(srcFd, child, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0) return errno;
        if (fstat(fd, &st) != 0) {
            err = errno;
        } else {
            err = CopyItemAt(fd, st, dstFd, child, depth + 1);
        }
        close(fd);
    }
    return err;
}

static int CopyItemAt(int srcFd, const struct stat& st, int dstParentFd, const char* name, int depth) {
    mode_t mode = st.st_mode & 07777;
    if (S_ISREG(st.st_mode)) {
        // O_EXCL refuses an existing item, and 0600 keeps others out until the content is complete
        // and the real mode is set.
        int fd = openat(dstParentFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return errno;
        int err = CopyContent(srcFd, fd);
        if (err == 0 && fchmod(fd, mode) != 0) err = errno;
        // After the content, because each write would set the time anew.
        if (err == 0) err = SetModificationTime(fd, st.st_mtim);
        if (close(fd) != 0 && err == 0) err = errno;
        return err;
    }
    if (!S_ISDIR(st.st_mode)) return EOPNOTSUPP;  // devices, pipes and sockets are not copied
    if (depth >= TreeDepthLimit) return TreeTooDeep;
    // The source's own mode could forbid adding entries, as 0555 does, so it is applied only once
    // the content is in. The time comes after that, since creating children changes it.
    if (mkdirat(dstParentFd, name, 0700) != 0) return errno;
    int fd = openat(dstParentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    int err = CopyFolderContent(srcFd, fd, depth);
    if (err == 0 && fchmod(fd, mode) != 0) err = errno;
    if (err == 0) err = SetModificationTime(fd, st.st_mtim);
    close(fd);
    return err;
}

int CopyItem(int srcFd, const struct stat& st, int dstParentFd, const char* name) {
    return CopyItemAt(srcFd, st, dstParentFd, name, 0);
}

// Climbs from dirFd through ".." and compares device and inode, so the names used to reach the
// folders don't matter. For a target in a/b and the folder a, the first step sees b and the second
// finds a, giving 1. It ends with 0 at the served folder, after 4096 steps, or when a step fails.
int IsInsideFolder(int dirFd, const struct stat& folder, const struct stat& rootSt) {
    int fd = dup(dirFd);
    int inside = 0;
    for (int step = 0; fd >= 0 && step < 4096; step++) {
        struct stat st;
        if (fstat(fd, &st) != 0) break;
        if (st.st_dev == folder.st_dev && st.st_ino == folder.st_ino) {
            inside = 1;
            break;
        }
        if (st.st_dev == rootSt.st_dev && st.st_ino == rootSt.st_ino) break;
        int up = openat(fd, "..", O_PATH | O_DIRECTORY | O_CLOEXEC);
        close(fd);
        fd = up;
    }
    if (fd >= 0) close(fd);
    return inside;
}

// A folder that cannot be opened or read counts as not empty, so CheckTarget refuses to replace
// it.
int IsEmptyFolder(int parentFd, const char* name) {
    int fd = openat(parentFd, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<std::string> names;
    int err = ReadNames(fd, &names);
    close(fd);
    return err == 0 && names.empty();
}
