// The requests a paired client may send, one per connection.
#pragma once
#include <cstdint>
#include <string>
#include <sys/stat.h>

struct PhonePath;

struct RequestContext {
    int sock;
    int rootFd;            // the served folder
    struct stat rootSt;    // its identity, where walks upwards stop
    const char* peer;      // "address:port", for log lines
    int readOnly;          // every changing request is refused
};

// Reads the request code and serves that one request.
void ServeRequest(const RequestContext* ctx);

// Reads a path field as raw bytes. Handlers read every field of their
// request before they answer, so that closing never discards bytes the
// client sent (which would reset the connection and lose the answer).
int RecvPathText(int sock, std::string* raw);

// Logs a request whose fields did not all arrive.
void LogLost(const RequestContext* ctx, const char* verb);

// The fields of a put, in their order on the wire; the content follows
// once the phone has answered them.
struct PutFields {
    std::string raw;          // the path
    unsigned char overwrite;
    uint64_t size;
    uint64_t ms;              // modification time; 0 for none
};
int RecvPutFields(int sock, PutFields* put);

// The fields of a move or a copy.
struct MoveFields {
    std::string srcRaw;
    std::string dstRaw;
    unsigned char overwrite;
};
int RecvMoveFields(int sock, MoveFields* move);

// Checks a received path. A refused one is answered, and 0 returned: the
// request is then done with.
int CheckRequestPath(const RequestContext* ctx, const char* verb, const std::string& raw, PhonePath* path);
// Reads and checks the path of a request that has only that field. 0 when
// the request is done with: the path was refused (and answered), or the
// connection was lost (and logged).
int RecvRequestPath(const RequestContext* ctx, const char* verb, PhonePath* path);

// Opens the folder that holds path's last component (O_PATH). Returns the
// descriptor, or -1 with *status and *message set.
int OpenParentFolder(const RequestContext* ctx, const PhonePath& path, const char* verb, int* status,
                     std::string* message);

// Sends the status reply, then logs the request.
void Answer(const RequestContext* ctx, const char* verb, const std::string& shown, int status,
            const std::string& text);

// Serves get and put the wrong way, for vantrel-phone-faulty (phone_faults.cpp).
void ServeFaultyGet(const RequestContext* ctx);
void ServeFaultyPut(const RequestContext* ctx);

void ServeList(const RequestContext* ctx);
void ServeGet(const RequestContext* ctx);
void ServePut(const RequestContext* ctx);
void ServeDelete(const RequestContext* ctx);
void ServeMakeDir(const RequestContext* ctx);
// ReqMove when move is 1, ReqCopy when 0.
void ServeMoveOrCopy(const RequestContext* ctx, int move);
