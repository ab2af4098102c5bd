// Every request with its answers and error statuses, inside the checker's
// own folder in the scratch folder.
#include "check_checks.h"

#include "connection/protocol.h"
#include "phone_wire.h"

#include <unistd.h>

// A time the phone stores and lists back; file systems that keep only
// every other second are allowed for.
static const uint64_t PutTime = 1700000000000ull;
enum { TimeSlackMs = 2000 };

// Adds at most one problem per reply, testing from the most basic failure upwards. The expected
// value is either an exact status or one of the two wildcards, ExpectAnyError and ExpectOwnError.
void ExpectStatus(CheckResult* result, const std::string& what, const Reply& reply, int expected) {
    const char* w = what.c_str();
    if (reply.status < 0) return Problem(result, "%s: %s", w, reply.message.c_str());
    // Tested before the wildcards, because status 3 is not StatusOk and would otherwise satisfy
    // ExpectAnyError.
    if (reply.status == StatusLost) {
        return Problem(result, "%s: status 3, which the client takes for a lost connection", w);
    }
    // ExpectOwnError is the narrower wildcard: statuses 1 and 2 satisfy ExpectAnyError but not
    // this one.
    int fits = expected == ExpectAnyError   ? reply.status != StatusOk
               : expected == ExpectOwnError ? reply.status >= 4
                                            : reply.status == expected;
    if (!fits) {
        std::string wanted = expected == ExpectAnyError   ? "an error status"
                             : expected == ExpectOwnError ? "a status from 4 up"
                                                          : "status " + std::to_string(expected);
        Problem(result, "%s: status %d (%s), expected %s", w, reply.status, reply.message.c_str(), wanted.c_str());
    } else if (reply.status != StatusOk && reply.message.empty()) {
        // An error that was expected still fails the check when it comes without a text to show
        // the user.
        Problem(result, "%s: status %d without a message", w, reply.status);
    }
}

// Lists / afresh and accepts only a complete listing, so a phone that answers with status 0 and
// then breaks off counts as no longer serving. The reason is written to why only on failure.
int StillServes(const CheckPlan& plan, std::string* why) {
    Listing listing = CallList(plan.target, "/");
    if (listing.complete) return 1;
    *why = listing.reply.status < 0 ? listing.reply.message : "a listing of / failed";
    return 0;
}

// Returns 1 when the calling check must report and stop. Going on with an empty work path would be
// wrong: "" + "/put.txt" is a file in the phone's top folder, outside the scratch folder.
int SkipWithoutScratch(const CheckPlan& plan, CheckResult* result) {
    if (!plan.work.empty()) return 0;
    result->skipped = plan.scratchGiven ? "no folder of its own could be made in the scratch folder" : "needs --scratch";
    return 1;
}

// The result points into the listing passed in, so that listing must outlive it; callers keep it
// in a named variable. Names are compared byte for byte, and nullptr means not listed.
static const ListEntry* FindEntry(const Listing& listing, const std::string& name) {
    for (const ListEntry& e : listing.entries) {
        if (e.name == name) return &e;
    }
    return nullptr;
}

// Builds repeatable test data. The term i >> 8 changes the sequence from one 256 byte block to the
// next, so lost or swapped blocks show up in a comparison: with seed 1, byte 0 is 7, while byte
// 256 is 7936 + 7 + 1, which leaves 8.
static std::string Pattern(size_t size, int seed) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; i++) data[i] = (char)(i * 31 + seed * 7 + (i >> 8));
    return data;
}

// Puts a file and expects both statuses 0.
static void PutFile(CheckPlan* plan, CheckResult* result, const std::string& path, const std::string& data) {
    Reply final;
    Reply first = CallPut(plan->target, path, data, 1, PutTime, &final);
    ExpectStatus(result, "put " + path, first, StatusOk);
    // The final status is judged only if the phone accepted the put; otherwise one refusal would
    // be reported twice.
    if (first.status == StatusOk) ExpectStatus(result, "final status of put " + path, final, StatusOk);
}

// The listing of / and of a missing folder change nothing and run on every phone. The part with
// known content needs the work folder.
void CheckList(CheckPlan* plan) {
    CheckResult result;
    Listing top = CallList(plan->target, "/");
    ExpectStatus(&result, "list /", top.reply, StatusOk);
    if (top.reply.status == StatusOk && !top.complete) Problem(&result, "list /: %s", top.problem.c_str());
    // A listing can be complete and still have something wrong with it. The line above handles the
    // incomplete case, so the two cannot both report.
    if (top.complete && !top.problem.empty()) Problem(&result, "list /: %s", top.problem.c_str());
    for (const ListEntry& e : top.entries) {
        // Clients join an entry name to its folder's path, so it must be exactly one component: an
        // empty name, a dot name or one with a slash would lead to another place.
        if (e.name.empty() || e.name == "." || e.name == ".." || e.name.find('/') != std::string::npos) {
            Problem(&result, "list /: the entry name \"%s\" is not a plain name", e.name.c_str());
        }
    }
    ExpectStatus(&result, "list of a missing folder", CallList(plan->target, "/vtcheck-missing-" + RandomTag()).reply,
                 StatusNotFound);
    if (!plan->work.empty()) {
        std::string file = plan->work + "/listed.txt";
        PutFile(plan, &result, file, "listed");
        Listing work = CallList(plan->target, plan->work);
        const ListEntry* e = FindEntry(work, "listed.txt");
        // The order of this chain matters: e is null when the file is not listed, so that case
        // must come before the branches that read its kind, size and time. The size 6 is the
        // length of "listed".
        if (!work.complete) Problem(&result, "list %s: no complete listing", plan->work.c_str());
        else if (!e) Problem(&result, "list %s: the file just put is not listed", plan->work.c_str());
        else if (e->kind != 0 || e->size != 6) Problem(&result, "listed.txt is listed with kind %d and size %llu", e->kind, (unsigned long long)e->size);
        else if (e->time + TimeSlackMs < PutTime || e->time > PutTime + TimeSlackMs) {
            Problem(&result, "listed.txt is listed with time %llu, not the %llu it was put with", (unsigned long long)e->time,
                    (unsigned long long)PutTime);
        }
        ExpectStatus(&result, "list of a file", CallList(plan->target, file).reply, ExpectAnyError);
        // The status of this request is not checked by itself: if the folder was not made, the
        // listing below is not complete and reports the problem.
        CallSimple(plan->target, ReqMakeDir, plan->work + "/empty");
        Listing empty = CallList(plan->target, plan->work + "/empty");
        if (!empty.complete || !empty.entries.empty()) Problem(&result, "an empty folder is not listed as empty");
        CallSimple(plan->target, ReqDelete, plan->work + "/empty");
        CallSimple(plan->target, ReqDelete, file);
    }
    if (result.problems.empty()) result.detail = std::to_string(top.entries.size()) + " entries at /";
    ReportCheck("list", result);
}

void CheckGet(CheckPlan* plan) {
    CheckResult result;
    ExpectStatus(&result, "get of a missing file", CallGet(plan->target, "/vtcheck-missing-" + RandomTag()).reply,
                 StatusNotFound);
    if (!plan->work.empty()) {
        std::string data = Pattern(100000, 1);
        std::string file = plan->work + "/got.bin";
        PutFile(plan, &result, file, data);
        Download d = CallGet(plan->target, file);
        ExpectStatus(&result, "get " + file, d.reply, StatusOk);
        // Content is compared only after status 0, since a refusal has already been reported by
        // the line above. A transfer that breaks off fails even if the bytes received so far were
        // right.
        if (d.reply.status == StatusOk && (!d.complete || d.content != data)) {
            Problem(&result, "get %s: the content differs from what was put", file.c_str());
        }
        // The slack is added on both sides instead of subtracted, so a time of 0 cannot wrap
        // around in unsigned arithmetic. A phone that stores 1699999998000 just passes: with 2000
        // added it equals PutTime.
        if (d.complete && (d.time + TimeSlackMs < PutTime || d.time > PutTime + TimeSlackMs)) {
            Problem(&result, "get %s: time %llu, not the %llu it was put with", file.c_str(), (unsigned long long)d.time,
                    (unsigned long long)PutTime);
        }
        ExpectStatus(&result, "get of a folder", CallGet(plan->target, plan->work).reply, ExpectAnyError);
        CallSimple(plan->target, ReqDelete, file);
    }
    ReportCheck("get", result);
}

// Each put to the same path carries a different text, so the content read back tells which put
// took effect: "first" must survive the refused "second", and "third" must then replace it.
void CheckPut(CheckPlan* plan) {
    CheckResult result;
    if (SkipWithoutScratch(*plan, &result)) return ReportCheck("put", result);
    std::string file = plan->work + "/put.txt";
    Reply final;
    PutFile(plan, &result, file, "first");
    PutFile(plan, &result, plan->work + "/empty.txt", "");
    Reply first = CallPut(plan->target, file, "second", 0, PutTime, &final);
    ExpectStatus(&result, "put onto an existing file without overwrite", first, StatusExists);
    if (CallGet(plan->target, file).content != "first") Problem(&result, "a put without overwrite changed the file");
    PutFile(plan, &result, file, "third");
    if (CallGet(plan->target, file).content != "third") Problem(&result, "a put with overwrite did not replace the file");
    Download empty = CallGet(plan->target, plan->work + "/empty.txt");
    if (!empty.complete || empty.size != 0) Problem(&result, "an empty file does not come back empty");
    // The phone must not create the missing parent folder on its own; the put has to be refused as
    // not found.
    first = CallPut(plan->target, plan->work + "/missing/x.txt", "x", 0, 0, &final);
    ExpectStatus(&result, "put into a missing folder", first, StatusNotFound);
    CallSimple(plan->target, ReqMakeDir, plan->work + "/folder");
    // Overwrite is on here, so the refusal must come from the target being a folder and not from
    // the overwrite rule.
    first = CallPut(plan->target, plan->work + "/folder", "x", 1, 0, &final);
    ExpectStatus(&result, "put onto a folder", first, ExpectAnyError);
    CallSimple(plan->target, ReqDelete, plan->work + "/folder");
    CallSimple(plan->target, ReqDelete, plan->work + "/empty.txt");
    CallSimple(plan->target, ReqDelete, file);
    ReportCheck("put", result);
}

void CheckMakeFolder(CheckPlan* plan) {
    CheckResult result;
    if (SkipWithoutScratch(*plan, &result)) return ReportCheck("mkdir", result);
    std::string folder = plan->work + "/made";
    ExpectStatus(&result, "mkdir " + folder, CallSimple(plan->target, ReqMakeDir, folder), StatusOk);
    Listing listing = CallList(plan->target, plan->work);
    const ListEntry* e = FindEntry(listing, "made");
    // Kind 0 stands for a file in these listings; any other kind is accepted as a folder.
    if (!e || e->kind == 0) Problem(&result, "the new folder is not listed as a folder");
    ExpectStatus(&result, "mkdir of an existing folder", CallSimple(plan->target, ReqMakeDir, folder), StatusExists);
    ExpectStatus(&result, "mkdir in a missing folder",
                 CallSimple(plan->target, ReqMakeDir, plan->work + "/missing/made"), StatusNotFound);
    CallSimple(plan->target, ReqDelete, folder);
    ReportCheck("mkdir", result);
}

void CheckDelete(CheckPlan* plan) {
    CheckResult result;
    if (SkipWithoutScratch(*plan, &result)) return ReportCheck("delete", result);
    std::string file = plan->work + "/gone.txt", tree = plan->work + "/tree";
    PutFile(plan, &result, file, "x");
    ExpectStatus(&result, "delete " + file, CallSimple(plan->target, ReqDelete, file), StatusOk);
    // The same request as just before: the second time, the file is gone, and the phone must say
    // so instead of reporting success.
    ExpectStatus(&result, "delete of a missing file", CallSimple(plan->target, ReqDelete, file), StatusNotFound);
    CallSimple(plan->target, ReqMakeDir, tree);
    CallSimple(plan->target, ReqMakeDir, tree + "/sub");
    PutFile(plan, &result, tree + "/sub/f.txt", "f");
    // One request must remove the folder with its subfolder and file. The cleanup at the end of
    // main depends on this too when a check has left something in the work folder.
    ExpectStatus(&result, "delete of a folder with content", CallSimple(plan->target, ReqDelete, tree), StatusOk);
    Listing listing = CallList(plan->target, plan->work);
    if (FindEntry(listing, "gone.txt") || FindEntry(listing, "tree")) Problem(&result, "deleted items are still listed");
    ReportCheck("delete", result);
}

// The steps build on each other: the move leaves "A" in b only, and the copy puts it in c as well.
// The error cases and the overwrites then work on that state, so their order cannot be changed
// freely.
void CheckMoveAndCopy(CheckPlan* plan) {
    CheckResult result;
    if (SkipWithoutScratch(*plan, &result)) return ReportCheck("move-copy", result);
    std::string a = plan->work + "/a.txt", b = plan->work + "/b.txt", c = plan->work + "/c.txt";
    std::string missing = plan->work + "/missing.txt";
    PutFile(plan, &result, a, "A");
    ExpectStatus(&result, "move a to b", CallMoveOrCopy(plan->target, ReqMove, a, b, 0), StatusOk);
    if (CallGet(plan->target, b).content != "A" || CallGet(plan->target, a).reply.status != StatusNotFound) {
        Problem(&result, "after the move, b does not hold a's content or a is still there");
    }
    ExpectStatus(&result, "copy b to c", CallMoveOrCopy(plan->target, ReqCopy, b, c, 0), StatusOk);
    if (CallGet(plan->target, c).content != "A" || CallGet(plan->target, b).content != "A") {
        Problem(&result, "after the copy, b and c do not both hold the content");
    }
    for (int code : {(int)ReqMove, (int)ReqCopy}) {
        std::string verb = code == ReqMove ? "move" : "copy";
        // At this point a does not exist, as it was moved away, so the missing source is the only
        // reason to refuse. In the next request both b and c exist, which leaves the overwrite
        // rule as the reason.
        ExpectStatus(&result, verb + " of a missing source", CallMoveOrCopy(plan->target, code, missing, a, 0),
                     StatusNotFound);
        ExpectStatus(&result, verb + " onto an existing file without overwrite",
                     CallMoveOrCopy(plan->target, code, b, c, 0), StatusExists);
    }
    // The first move took a away, so it is made again with a new text. It is copied before it is
    // moved, because the move uses it up.
    PutFile(plan, &result, a, "new");
    ExpectStatus(&result, "copy with overwrite", CallMoveOrCopy(plan->target, ReqCopy, a, c, 1), StatusOk);
    if (CallGet(plan->target, c).content != "new") Problem(&result, "a copy with overwrite did not replace the target");
    ExpectStatus(&result, "move with overwrite", CallMoveOrCopy(plan->target, ReqMove, a, b, 1), StatusOk);
    if (CallGet(plan->target, b).content != "new") Problem(&result, "a move with overwrite did not replace the target");
    // Only b and c are left to delete, since the last move has taken a away.
    CallSimple(plan->target, ReqDelete, b);
    CallSimple(plan->target, ReqDelete, c);
    ReportCheck("move-copy", result);
}

// An upload that stops part-way, for a new file and over an existing one:
// afterwards the folder must list exactly what it listed before, and the
// existing file must keep its content.
void CheckCutUpload(CheckPlan* plan) {
    CheckResult result;
    if (SkipWithoutScratch(*plan, &result)) return ReportCheck("cut-upload", result);
    std::string kept = plan->work + "/kept.bin";
    PutFile(plan, &result, kept, "old content");
    // Taken after kept.bin is in place, so that file is part of the state that must come back.
    Listing before = CallList(plan->target, plan->work);
    std::string data = Pattern(1 << 20, 2);
    for (const std::string& path : {plan->work + "/cut.bin", kept}) {
        std::string why;
        int fd = PairConnection(plan->target, &why);
        if (fd < 0) {
            Problem(&result, "%s", why.c_str());
            continue;
        }
        // Announces the full 1048576 bytes with overwrite on, so the phone accepts both the new
        // path and the existing one and then waits for data that will not all come.
        std::string request = PutRequestBytes(path, data.size(), 1, 0);
        Reply first;
        if (!SendAll(fd, request.data(), request.size()) || !ReadReply(fd, &first) || first.status != StatusOk) {
            Problem(&result, "put %s was not accepted", path.c_str());
        } else {
            // Sends 349525 of the announced bytes; the close below is what cuts the upload.
            SendAll(fd, data.data(), data.size() / 3);
        }
        close(fd);
    }
    // The phone notices the end of the connection a moment later.
    std::string left;
    // Looks up to 25 times at 200 ms intervals, about 5 s plus the time of the listings, and stops
    // at the first complete listing without differences. The list of leftovers is rebuilt each
    // time, so only the last look counts.
    for (int attempt = 0; attempt < 25; attempt++) {
        usleep(200000);
        Listing after = CallList(plan->target, plan->work);
        left.clear();
        for (const ListEntry& e : after.entries) {
            const ListEntry* old = FindEntry(before, e.name);
            // A name not seen before is a leftover, whether it is cut.bin or a temporary file of
            // the phone. A known name with another size means that the cut upload changed it.
            if (!old || old->size != e.size) left += (left.empty() ? "" : ", ") + e.name;
        }
        if (after.complete && left.empty()) break;
    }
    if (!left.empty()) Problem(&result, "left behind or changed: %s", left.c_str());
    // The listing compares only names and sizes, so the content has to be read back to show that
    // the old file is intact.
    if (CallGet(plan->target, kept).content != "old content") Problem(&result, "the existing file lost its content");
    CallSimple(plan->target, ReqDelete, kept);
    // Normally there is nothing to delete here, so the status is ignored; it removes a partial
    // file that a failing phone has left.
    CallSimple(plan->target, ReqDelete, plan->work + "/cut.bin");
    if (result.problems.empty()) result.detail = "nothing left of two uploads cut after a third";
    ReportCheck("cut-upload", result);
}
