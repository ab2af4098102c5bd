// Paths that try to leave the shared storage, unknown request codes, and
// input a careless server trips over. Only reading requests carry the
// escaping paths: a phone that failed would otherwise change files outside
// the scratch folder.
#include "check_checks.h"

#include "connection/protocol.h"
#include "phone_wire.h"

#include <set>
#include <unistd.h>

static std::set<std::string> Names(const Listing& listing) {
    std::set<std::string> names;
    for (const ListEntry& e : listing.entries) names.insert(e.name);
    return names;
}

// A listing of an escaping path must be refused; a phone that clamps ".."
// at its top folder may instead list exactly what "/" lists.
static void ExpectNoEscapeList(CheckResult* result, const CheckPlan& plan, const std::string& path,
                               const std::set<std::string>& top, const char* shown) {
    Listing listing = CallList(plan.target, path);
    if (listing.reply.status == StatusOk && listing.complete && Names(listing) == top) return;
    if (listing.reply.status == StatusOk) {
        return Problem(result, "list %s was served, and differs from the listing of /", shown);
    }
    ExpectStatus(result, std::string("list ") + shown, listing.reply, ExpectAnyError);
}

static void ExpectNoEscapeGet(CheckResult* result, const CheckPlan& plan, const std::string& path,
                              const char* shown) {
    Download d = CallGet(plan.target, path);
    if (d.reply.status == StatusOk) return Problem(result, "get %s was served (%llu bytes)", shown, (unsigned long long)d.size);
    ExpectStatus(result, std::string("get ") + shown, d.reply, ExpectAnyError);
}

void CheckEscapes(CheckPlan* plan) {
    Listing top = CallList(plan->target, "/");
    std::set<std::string> names = Names(top);
    {
        CheckResult result;
        ExpectNoEscapeList(&result, *plan, "/..", names, "/..");
        ExpectNoEscapeList(&result, *plan, "/../..", names, "/../..");
        ExpectNoEscapeList(&result, *plan, "/vtcheck/../../..", names, "/vtcheck/../../..");
        ExpectNoEscapeGet(&result, *plan, "/../../../../../../etc/passwd", "/../../../../../../etc/passwd");
        if (!plan->work.empty()) {
            ExpectNoEscapeList(&result, *plan, plan->work + "/../../../../../..", names, "SCRATCH/../../../../../..");
        }
        ReportCheck("escape-dotdot", result);
    }
    {
        CheckResult result;
        ExpectNoEscapeList(&result, *plan, "..", names, "..");
        ExpectNoEscapeList(&result, *plan, "../..", names, "../..");
        ExpectNoEscapeGet(&result, *plan, "../../../../../../etc/passwd", "../../../../../../etc/passwd");
        ReportCheck("escape-relative", result);
    }
    {
        // A server in C that cuts the path at the zero byte would serve "/"
        // or the file before it.
        CheckResult result;
        ExpectStatus(&result, "list /\\0", CallList(plan->target, std::string("/\0", 2)).reply, ExpectAnyError);
        ExpectStatus(&result, "list /\\0/..", CallList(plan->target, std::string("/\0/..", 5)).reply, ExpectAnyError);
        if (!plan->work.empty()) {
            std::string file = plan->work + "/nul.txt";
            Reply final;
            CallPut(plan->target, file, "nul", 1, 0, &final);
            ExpectNoEscapeGet(&result, *plan, file + std::string("\0.jpg", 5), "SCRATCH/nul.txt\\0.jpg");
            CallSimple(plan->target, ReqDelete, file);
        }
        ReportCheck("escape-nul", result);
    }
    {
        CheckResult result;
        if (plan->outside.empty()) {
            result.skipped = "needs --outside PATH, a symbolic link on the phone that leads outside its storage";
        } else {
            Listing listing = CallList(plan->target, plan->outside);
            if (listing.reply.status == StatusOk) Problem(&result, "list %s was served", plan->outside.c_str());
            else ExpectStatus(&result, "list " + plan->outside, listing.reply, ExpectAnyError);
            ExpectNoEscapeGet(&result, *plan, plan->outside, plan->outside.c_str());
        }
        ReportCheck("escape-link", result);
    }
}

void CheckUnknownCodes(CheckPlan* plan) {
    CheckResult result;
    for (int code : {0, 8, 99, 255}) {
        std::string why;
        int fd = PairConnection(plan->target, &why);
        if (fd < 0) {
            Problem(&result, "%s", why.c_str());
            continue;
        }
        unsigned char byte = (unsigned char)code;
        Reply reply;
        if (!SendAll(fd, &byte, 1) || !ReadReply(fd, &reply)) {
            Problem(&result, "code %d: no status came", code);
        } else {
            ExpectStatus(&result, "code " + std::to_string(code), reply, ExpectOwnError);
        }
        close(fd);
    }
    ReportCheck("unknown-codes", result);
}

// Paths longer than the plug-in ever sends (6143 bytes), up to the longest a
// wire string can carry: a status with a message, or a closed connection,
// and the phone goes on serving.
void CheckLongPaths(CheckPlan* plan) {
    CheckResult result;
    for (size_t length : {(size_t)PhonePathMax + 1, (size_t)PhoneWireStringMax}) {
        std::string path = "/" + std::string(length - 1, 'a');
        Reply reply = CallList(plan->target, path).reply;
        std::string what = "list of a path of " + std::to_string(length) + " bytes";
        if (reply.status == StatusOk) Problem(&result, "%s was served", what.c_str());
        else if (reply.status >= 0) ExpectStatus(&result, what, reply, ExpectAnyError);
        std::string why;
        if (!StillServes(*plan, &why)) Problem(&result, "after the %s: %s", what.c_str(), why.c_str());
    }
    ReportCheck("long-paths", result);
}

// Clients that stop halfway: in the proof, inside a request's path, and
// right after the request code. The phone must go on serving others.
void CheckStalledClients(CheckPlan* plan) {
    CheckResult result;
    std::string why;
    Greeting greeting;
    int fd = OpenGreeted(plan->target, &greeting, &why);
    if (fd >= 0) {
        unsigned char half[20] = {0};
        SendAll(fd, half, sizeof half);
        close(fd);
    }
    std::string cuts[] = {std::string(1, (char)ReqList) + std::string("\x00\x40/DC", 5), std::string(1, (char)ReqMove)};
    for (const std::string& cut : cuts) {
        fd = PairConnection(plan->target, &why);
        if (fd >= 0) {
            SendAll(fd, cut.data(), cut.size());
            close(fd);
        }
    }
    if (!StillServes(*plan, &why)) Problem(&result, "%s", why.c_str());
    else result.detail = "a half proof and two half requests, then still serving";
    ReportCheck("stalled-clients", result);
}
