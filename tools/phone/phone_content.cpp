// List, get and put: the requests that move folder listings and file content.
#include "phone_log.h"
#include "phone_paths.h"
#include "phone_requests.h"
#include "phone_tree_ops.h"
#include "phone_wire.h"

#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>
#include <vector>

enum {
    // An upload's buffer is four chunks of 1 MiB, so each running put holds 4 MiB whatever the
    // file size.
    ReceiveChunkSize = 1 << 20,
    ReceiveChunks = 4,
    SendfileChunk = 1 << 30,
};

// What a listing shows of one entry: regular files and folders, also when
// reached through a link that stays inside the served folder; everything
// else (links leading outside, dangling links, devices, pipes) is left out.
static int EntryKind(const RequestContext* ctx, int dirFd, const std::string& folderRel, const char* name,
                     struct stat* st) {
    if (fstatat(dirFd, name, st, AT_SYMLINK_NOFOLLOW) != 0) return -1;
    if (S_ISLNK(st->st_mode)) {
        // The link is resolved again from the served root, not from dirFd, so that the limits of
        // OpenBeneath apply to its target: folder "Music" and name "a" give "Music/a". O_PATH only
        // locates the target, so a pipe or device behind the link is not opened.
        std::string rel = folderRel.empty() ? std::string(name) : folderRel + "/" + name;
        int fd = OpenBeneath(ctx->rootFd, rel, O_PATH);
        if (fd < 0) return -1;
        // This overwrites the link's own data in st, so the listing shows the size and time of the
        // target.
        int ok = fstat(fd, st) == 0;
        close(fd);
        if (!ok) return -1;
    }
    if (S_ISDIR(st->st_mode)) return 1;
    if (S_ISREG(st->st_mode)) return 0;
    return -1;
}

// The folder is first located with O_PATH and checked, then opened for reading; entries are
// streamed as they are read. An error found before the OK byte becomes a proper status, a later
// one can only cut the stream short.
void ServeList(const RequestContext* ctx) {
    PhonePath path;
    if (!RecvRequestPath(ctx, "list", &path)) return;

    int fd = OpenBeneath(ctx->rootFd, path.rel, O_PATH);
    struct stat st;
    if (fd >= 0 && fstat(fd, &st) == 0 && !S_ISDIR(st.st_mode)) {
        close(fd);
        return Answer(ctx, "list", path.shown, StatusFailed, "Not a folder: " + path.shown);
    }
    // Opening "." relative to fd gives a readable handle on the very folder just checked, without
    // resolving the path a second time.
    int dirFd = fd >= 0 ? openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC) : -1;
    // errno is saved before close, which could overwrite it.
    int err = errno;
    if (fd >= 0) close(fd);
    DIR* dir = dirFd >= 0 ? fdopendir(dirFd) : nullptr;
    if (!dir) {
        // fdopendir takes over dirFd only when it succeeds; closedir then closes it. On failure it
        // still belongs to this function.
        if (dirFd >= 0) {
            err = errno;
            close(dirFd);
        }
        std::string why;
        int status = StatusFromErrno(err, "list", path.shown, &why);
        return Answer(ctx, "list", path.shown, status, why);
    }

    OutBuffer* out = new OutBuffer;
    OutInit(out, ctx->sock);
    unsigned char ok = StatusOk;
    OutPut(out, &ok, 1);
    int entries = 0;
    int readErr = 0;
    for (struct dirent* e = NextEntry(dir, &readErr); e; e = NextEntry(dir, &readErr)) {
        // EntryKind also fills st, which the size and time below rely on. An entry deleted since
        // it was read fails there and is simply skipped.
        int kind = EntryKind(ctx, dirfd(dir), path.rel, e->d_name, &st);
        if (kind < 0) continue;
        // Each entry is a marker byte 1, the name, the kind byte, then size and time as 64-bit
        // values. A marker of 0 in place of 1 ends the list.
        unsigned char marker = 1, kindByte = (unsigned char)kind;
        OutPut(out, &marker, 1);
        OutString(out, e->d_name, strlen(e->d_name));
        OutPut(out, &kindByte, 1);
        OutU64(out, kind == 0 ? (uint64_t)st.st_size : 0);
        OutU64(out, MsFromTimespec(st.st_mtim));
        entries++;
    }
    // A read error part-way ends the stream without its end marker, so the
    // client drops the listing instead of showing part of it as complete.
    closedir(dir);
    if (readErr == 0) {
        unsigned char end = 0;
        OutPut(out, &end, 1);
    }
    // The results of the single puts are not looked at; the flush decides whether the listing
    // counts as sent.
    int sent = OutFlush(out);
    delete out;
    if (readErr != 0) {
        LogLine("%s list %s -> failed after %d entries: %s", ctx->peer, path.shown.c_str(), entries,
                strerror(readErr));
    } else if (!sent) {
        LogLine("%s list %s -> connection lost while sending", ctx->peer, path.shown.c_str());
    } else {
        LogRequest(ctx->peer, "list", path.shown, StatusOk, std::to_string(entries) + " entries");
    }
}

void ServeGet(const RequestContext* ctx) {
    PhonePath path;
    if (!RecvRequestPath(ctx, "get", &path)) return;

    // Look before opening, so that a device or a pipe is never opened.
    int fd = OpenBeneath(ctx->rootFd, path.rel, O_PATH);
    struct stat st;
    std::string why;
    if (fd < 0) {
        int status = StatusFromErrno(errno, "read", path.shown, &why);
        return Answer(ctx, "get", path.shown, status, why);
    }
    int looked = fstat(fd, &st) == 0;
    close(fd);
    if (looked && S_ISDIR(st.st_mode)) return Answer(ctx, "get", path.shown, StatusFailed, "Is a folder: " + path.shown);
    if (!looked || !S_ISREG(st.st_mode)) {
        return Answer(ctx, "get", path.shown, StatusFailed, "Not a regular file: " + path.shown);
    }
    // An O_PATH descriptor cannot be read, so the path is opened again. It may name something else
    // by now, hence the repeated type check, and O_NONBLOCK keeps the open from hanging on a pipe.
    fd = OpenBeneath(ctx->rootFd, path.rel, O_RDONLY | O_NONBLOCK | O_NOCTTY);
    if (fd < 0 || fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // When the open worked but the check after it failed, errno may say nothing useful, so
        // EINVAL stands in.
        int status = StatusFromErrno(fd < 0 ? errno : EINVAL, "read", path.shown, &why);
        if (fd >= 0) close(fd);
        return Answer(ctx, "get", path.shown, status, why);
    }

    // The size is fixed here and announced in the header; bytes appended to the file later are not
    // sent.
    uint64_t size = (uint64_t)st.st_size;
    unsigned char head[17];
    head[0] = StatusOk;
    uint64_t ms = MsFromTimespec(st.st_mtim);
    for (int i = 0; i < 8; i++) {
        // Both numbers go out with the highest byte first: a size of 258 puts 1 in head[7] and 2
        // in head[8].
        head[1 + i] = (unsigned char)(size >> (56 - 8 * i));
        head[9 + i] = (unsigned char)(ms >> (56 - 8 * i));
    }
    int ok = SendAll(ctx->sock, head, sizeof head);
    off_t offset = 0;
    uint64_t left = size;
    while (ok && left > 0) {
        // sendfile advances offset itself, so only left needs updating. One call moves at most 1
        // GiB, so a file of 2.5 GiB takes at least three rounds.
        ssize_t n = sendfile(ctx->sock, fd, &offset, left < SendfileChunk ? (size_t)left : (size_t)SendfileChunk);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // lost connection, time-out, or the file shrank: the client sees the short content
        left -= (uint64_t)n;
    }
    close(fd);
    if (ok && left == 0) {
        LogRequest(ctx->peer, "get", path.shown, StatusOk, std::to_string(size) + " bytes");
    } else {
        LogLine("%s get %s -> stopped after %llu of %llu bytes", ctx->peer, path.shown.c_str(),
                (unsigned long long)(size - left), (unsigned long long)size);
    }
}

// Hands received chunks to a writer thread, so that receiving the next
// chunk and writing the last one to the file overlap.
struct ChunkQueue {
    // Guards head, count, finished and writeErr. Chunk bytes are read and written without it: a
    // slot belongs to the writer while it is counted, and to the receiver otherwise.
    pthread_mutex_t lock;
    // Signals both ways: a chunk or the end for the writer, a free slot for the receiver. Each
    // side therefore checks its own condition again after waking.
    pthread_cond_t changed;
    char* chunks[ReceiveChunks];
    size_t lengths[ReceiveChunks];
    int head;      // oldest chunk waiting for the writer
    int count;     // chunks waiting (including the one being written)
    int finished;  // no more chunks will come
    int writeErr;  // first write error; later chunks are dropped
    int fd;
};

// Takes chunks in order until the queue is empty and finished is set. ReceiveContent runs it as a
// thread, or calls it directly after each chunk when no thread could be started.
static void* ChunkWriter(void* arg) {
    ChunkQueue* q = (ChunkQueue*)arg;
    pthread_mutex_lock(&q->lock);
    for (;;) {
        while (q->count == 0 && !q->finished) pthread_cond_wait(&q->changed, &q->lock);
        // An empty queue gets past the wait only once finished is set, so chunks queued before the
        // end are still written.
        if (q->count == 0) break;
        const char* chunk = q->chunks[q->head];
        size_t len = q->lengths[q->head];
        int failed = q->writeErr != 0;
        // The lock is released during the write so that the receiver can fill other slots. The
        // chunk stays counted until the write is over, which keeps its slot from being reused.
        pthread_mutex_unlock(&q->lock);
        int err = 0;
        // After an earlier error the chunk is skipped but still removed below; otherwise the queue
        // would fill up and the receiver would wait for ever.
        for (size_t done = 0; !failed && done < len;) {
            ssize_t w = write(q->fd, chunk + done, len - done);
            if (w < 0 && errno == EINTR) continue;
            if (w < 0) {
                err = errno;
                break;
            }
            done += (size_t)w;
        }
        pthread_mutex_lock(&q->lock);
        if (err != 0 && q->writeErr == 0) q->writeErr = err;
        q->head = (q->head + 1) % ReceiveChunks;
        q->count--;
        pthread_cond_broadcast(&q->changed);
    }
    pthread_mutex_unlock(&q->lock);
    return nullptr;
}

// Receives size bytes into fd. Returns 1 when they all arrived; *writeErr
// is the first write error (the rest is still read and dropped, so that the
// client gets the final status).
static int ReceiveContent(int sock, int fd, uint64_t size, uint64_t* received, int* writeErr) {
    std::vector<char> memory((size_t)ReceiveChunks * ReceiveChunkSize);
    ChunkQueue q;
    pthread_mutex_init(&q.lock, nullptr);
    pthread_cond_init(&q.changed, nullptr);
    for (int i = 0; i < ReceiveChunks; i++) q.chunks[i] = memory.data() + (size_t)i * ReceiveChunkSize;
    q.head = q.count = q.finished = q.writeErr = 0;
    q.fd = fd;
    pthread_t writer;
    int threaded = pthread_create(&writer, nullptr, ChunkWriter, &q) == 0;
    // With finished already set, a direct call to ChunkWriter empties the queue and returns
    // instead of waiting for more.
    if (!threaded) q.finished = 1;  // the chunks are then written here, one at a time

    *received = 0;
    int lost = 0;
    while (*received < size) {
        pthread_mutex_lock(&q.lock);
        while (q.count == ReceiveChunks) pthread_cond_wait(&q.changed, &q.lock);
        // The first free slot: head 3 and count 2 give slot 1. It stays right after unlocking,
        // because the writer raises head and lowers count together, leaving the sum unchanged
        // modulo the queue length.
        int slot = (q.head + q.count) % ReceiveChunks;
        pthread_mutex_unlock(&q.lock);
        uint64_t left = size - *received;
        size_t want = left < ReceiveChunkSize ? (size_t)left : (size_t)ReceiveChunkSize;
        // MSG_WAITALL asks for a full chunk, but a short count is possible and is queued with its
        // real length.
        ssize_t n = recv(sock, q.chunks[slot], want, MSG_WAITALL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            lost = 1;
            break;
        }
        *received += (uint64_t)n;
        pthread_mutex_lock(&q.lock);
        q.lengths[slot] = (size_t)n;
        q.count++;
        pthread_cond_broadcast(&q.changed);
        pthread_mutex_unlock(&q.lock);
        if (!threaded) ChunkWriter(&q);
    }
    pthread_mutex_lock(&q.lock);
    q.finished = 1;
    pthread_cond_broadcast(&q.changed);
    pthread_mutex_unlock(&q.lock);
    // The join must come before writeErr is read and before the queue and its memory go away,
    // since the writer uses them until it returns.
    if (threaded) pthread_join(writer, nullptr);
    *writeErr = q.writeErr;
    pthread_cond_destroy(&q.changed);
    pthread_mutex_destroy(&q.lock);
    return !lost;
}

// A put has two answers: an OK that invites the content, and a final status once it is stored.
// Content goes to a temporary file beside the target, which is left alone until everything has
// arrived and been written.
void ServePut(const RequestContext* ctx) {
    PutFields put;
    if (!RecvPutFields(ctx->sock, &put)) return LogLost(ctx, "put");
    PhonePath path;
    if (!CheckRequestPath(ctx, "put", put.raw, &path)) return;
    if (path.name.empty()) return Answer(ctx, "put", path.shown, StatusRefused, "Refused: the top folder is not a file.");

    std::string why;
    int status = StatusOk;
    int parentFd = OpenParentFolder(ctx, path, "write", &status, &why);
    if (parentFd < 0) return Answer(ctx, "put", path.shown, status, why);
    struct stat st;
    // The link itself is examined, so even a dangling link counts as existing. If this call fails,
    // the request goes on, and creating the temporary file reports any lasting problem with the
    // folder.
    if (fstatat(parentFd, path.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) {
            status = StatusFailed;
            why = "Is a folder: " + path.shown;
        } else if (!put.overwrite) {
            status = StatusExists;
            why = "Already exists: " + path.shown;
        }
    }
    // The temporary file lives in the target's own folder, so the last step is a rename within one
    // directory. O_EXCL below makes sure that no existing item is reused.
    std::string temp = TemporaryName();
    int fd = -1;
    if (status == StatusOk) {
        fd = openat(parentFd, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
        if (fd < 0) status = StatusFromErrno(errno, "write", path.shown, &why);
    }
    if (status != StatusOk) {
        close(parentFd);
        return Answer(ctx, "put", path.shown, status, why);
    }
    if (!SendStatus(ctx->sock, StatusOk, "")) {
        close(fd);
        unlinkat(parentFd, temp.c_str(), 0);
        close(parentFd);
        return LogLine("%s put %s -> connection lost before the content", ctx->peer, path.shown.c_str());
    }

    uint64_t received = 0;
    int writeErr = 0;
    int complete = ReceiveContent(ctx->sock, fd, put.size, &received, &writeErr);
    // The time is set after the last write, because writing would change it again. A time of 0
    // leaves it as it is.
    if (complete && writeErr == 0 && put.ms != 0) writeErr = SetModificationTime(fd, TimespecFromMs(put.ms));
    // close can report a write error that was held back, so it counts as long as no earlier error
    // is known.
    if (close(fd) != 0 && writeErr == 0) writeErr = errno;
    if (!complete) {
        // An upload that stops early leaves nothing behind.
        unlinkat(parentFd, temp.c_str(), 0);
        close(parentFd);
        return LogLine("%s put %s -> aborted after %llu of %llu bytes; nothing stored", ctx->peer,
                       path.shown.c_str(), (unsigned long long)received, (unsigned long long)put.size);
    }
    if (writeErr == 0) {
        // Without overwrite, a target that appeared during the upload is kept.
        writeErr = RenameItem(parentFd, temp.c_str(), parentFd, path.name.c_str(), put.overwrite);
    }
    if (writeErr != 0) {
        unlinkat(parentFd, temp.c_str(), 0);
        status = StatusFromErrno(writeErr, "write", path.shown, &why);
    }
    close(parentFd);
    Answer(ctx, "put", path.shown, status, status == StatusOk ? std::to_string(put.size) + " bytes" : why);
}
