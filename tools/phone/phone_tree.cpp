// Delete, make folder, move and copy: the requests that change the folder
// tree without moving content over the network.
#include "phone_log.h"
#include "phone_paths.h"
#include "phone_requests.h"
#include "phone_tree_ops.h"
#include "phone_wire.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

void ServeDelete(const RequestContext* ctx) {
    PhonePath path;
    if (!RecvRequestPath(ctx, "delete", &path)) return;
    if (path.name.empty()) {
        return Answer(ctx, "delete", path.shown, StatusRefused, "Refused: the top folder cannot be deleted.");
    }
    std::string why;
    int status = StatusOk;
    int parentFd = OpenParentFolder(ctx, path, "delete", &status, &why);
    if (parentFd < 0) return Answer(ctx, "delete", path.shown, status, why);
    struct stat st;
    int err = fstatat(parentFd, path.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? 0 : errno;
    // A link is removed itself; what it points to is never touched.
    if (err == 0) err = RemoveTree(parentFd, path.name.c_str());
    close(parentFd);
    if (err != 0) status = StatusFromErrno(err, "delete", path.shown, &why);
    Answer(ctx, "delete", path.shown, status, status == StatusOk ? (S_ISDIR(st.st_mode) ? "folder" : "file") : why);
}

void ServeMakeDir(const RequestContext* ctx) {
    PhonePath path;
    if (!RecvRequestPath(ctx, "mkdir", &path)) return;
    if (path.name.empty()) return Answer(ctx, "mkdir", path.shown, StatusExists, "Already exists: " + path.shown);
    std::string why;
    int status = StatusOk;
    int parentFd = OpenParentFolder(ctx, path, "create", &status, &why);
    if (parentFd < 0) return Answer(ctx, "mkdir", path.shown, status, why);
    if (mkdirat(parentFd, path.name.c_str(), 0777) != 0) status = StatusFromErrno(errno, "create", path.shown, &why);
    close(parentFd);
    Answer(ctx, "mkdir", path.shown, status, status == StatusOk ? "" : why);
}

// Opens the source of a copy for reading: a file or a folder, reached
// through links only while they stay inside the served folder.
static int OpenCopySource(const RequestContext* ctx, const PhonePath& src, struct stat* st, int* status,
                          std::string* why) {
    int fd = OpenBeneath(ctx->rootFd, src.rel, O_PATH);
    int looked = fd >= 0 && fstat(fd, st) == 0;
    int err = errno;
    if (fd >= 0) close(fd);
    if (!looked) {
        *status = StatusFromErrno(err, "copy", src.shown, why);
        return -1;
    }
    if (!S_ISDIR(st->st_mode) && !S_ISREG(st->st_mode)) {
        *status = StatusFailed;
        *why = "Not a regular file or folder: " + src.shown;
        return -1;
    }
    fd = OpenBeneath(ctx->rootFd, src.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    struct stat again;
    if (fd < 0 || fstat(fd, &again) != 0 || again.st_ino != st->st_ino || again.st_dev != st->st_dev) {
        *status = StatusFromErrno(fd < 0 ? errno : ENOENT, "copy", src.shown, why);
        if (fd >= 0) close(fd);
        return -1;
    }
    return fd;
}

// Whether an existing target may be replaced: with the overwrite byte, a
// file by a file and an empty folder by a folder, as rename does. A folder
// with content is never replaced wholesale.
static int CheckTarget(int dstParentFd, const PhonePath& dst, int srcIsDir, int overwrite, std::string* why) {
    struct stat st;
    if (fstatat(dstParentFd, dst.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return StatusOk;
    if (!overwrite) {
        *why = "Already exists: " + dst.shown;
        return StatusExists;
    }
    int dstIsDir = S_ISDIR(st.st_mode);
    if (srcIsDir && !dstIsDir) {
        *why = "Cannot replace the file " + dst.shown + " with a folder.";
        return StatusFailed;
    }
    if (!srcIsDir && dstIsDir) {
        *why = "Cannot replace the folder " + dst.shown + " with a file.";
        return StatusFailed;
    }
    if (dstIsDir && !IsEmptyFolder(dstParentFd, dst.name.c_str())) {
        *why = "Cannot replace " + dst.shown + ": the folder is not empty.";
        return StatusFailed;
    }
    return StatusOk;
}

void ServeMoveOrCopy(const RequestContext* ctx, int move) {
    const char* verb = move ? "move" : "copy";
    MoveFields fields;
    if (!RecvMoveFields(ctx->sock, &fields)) return LogLost(ctx, verb);
    std::string why;
    PhonePath src, dst;
    int status = ParsePhonePath(fields.srcRaw.data(), fields.srcRaw.size(), &src, &why);
    if (status == StatusOk) status = ParsePhonePath(fields.dstRaw.data(), fields.dstRaw.size(), &dst, &why);
    std::string shown = PrintableText(fields.srcRaw.data(), fields.srcRaw.size()) + " to " +
                        PrintableText(fields.dstRaw.data(), fields.dstRaw.size());
    if (status != StatusOk) return Answer(ctx, verb, shown, status, why);
    if (src.name.empty() || dst.name.empty()) {
        return Answer(ctx, verb, shown, StatusRefused,
                      std::string("Refused: the top folder cannot be ") + (move ? "moved" : "copied") +
                          " or replaced.");
    }

    int overwrite = fields.overwrite;
    int srcFd = -1, srcParentFd = -1, dstParentFd = -1;
    struct stat srcSt;
    if (move) {
        srcParentFd = OpenParentFolder(ctx, src, verb, &status, &why);
        if (srcParentFd >= 0 && fstatat(srcParentFd, src.name.c_str(), &srcSt, AT_SYMLINK_NOFOLLOW) != 0) {
            status = StatusFromErrno(errno, verb, src.shown, &why);
        }
    } else {
        srcFd = OpenCopySource(ctx, src, &srcSt, &status, &why);
    }
    if (status == StatusOk) dstParentFd = OpenParentFolder(ctx, dst, verb, &status, &why);
    int srcIsDir = status == StatusOk && S_ISDIR(srcSt.st_mode);
    // Moving an item onto itself (on a file system that ignores letter case,
    // a change of case only) is a plain rename, whatever the overwrite byte.
    struct stat dstSt;
    int sameItem = status == StatusOk && move &&
                   fstatat(dstParentFd, dst.name.c_str(), &dstSt, AT_SYMLINK_NOFOLLOW) == 0 &&
                   dstSt.st_dev == srcSt.st_dev && dstSt.st_ino == srcSt.st_ino;
    if (sameItem) overwrite = 1;
    else if (status == StatusOk) status = CheckTarget(dstParentFd, dst, srcIsDir, overwrite, &why);
    if (status == StatusOk && srcIsDir && IsInsideFolder(dstParentFd, srcSt, ctx->rootSt)) {
        status = StatusFailed;
        why = std::string("Cannot ") + verb + " a folder into itself: " + shown;
    }

    if (status == StatusOk && move) {
        int err = RenameItem(srcParentFd, src.name.c_str(), dstParentFd, dst.name.c_str(), overwrite);
        if (err == EXDEV) {
            status = StatusFailed;
            why = "Cannot move " + shown + ": the target lies on another file system.";
        } else if (err != 0) {
            status = StatusFromErrno(err, verb, shown, &why);
        }
    } else if (status == StatusOk) {
        // Built under a temporary name beside the target, so that a copy that
        // fails part-way leaves nothing, and the target changes only at the end.
        std::string temp = TemporaryName();
        int err = CopyItem(srcFd, srcSt, dstParentFd, temp.c_str());
        if (err == 0) err = RenameItem(dstParentFd, temp.c_str(), dstParentFd, dst.name.c_str(), overwrite);
        if (err != 0) {
            RemoveTree(dstParentFd, temp.c_str());
            status = StatusFromErrno(err, verb, shown, &why);
        }
    }
    if (srcFd >= 0) close(srcFd);
    if (srcParentFd >= 0) close(srcParentFd);
    if (dstParentFd >= 0) close(dstParentFd);
    Answer(ctx, verb, shown, status, status == StatusOk ? (srcIsDir ? "folder" : "file") : why);
}
