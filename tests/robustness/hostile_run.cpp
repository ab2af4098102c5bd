// Runs one hostile case: the settings and local files it wants, its phone,
// the exported call, and the comparison of what the host and the phone saw
// with the oracle's prediction.
#include "hostile_case.h"

#include <stdarg.h>
#include <stdio.h>
#include <string.h>

#include "hostile_oracle.h"
#include "hostile_phone.h"
#include "hostile_rules.h"
#include "plugin/host_interface.h"

// ---- Reporting ----

struct CaseReport {
    // Empty means that nothing has differed so far. RunHostileCase also reads it before the call,
    // to skip the call when the phone did not start.
    std::vector<std::string> mismatches;
};

// Adds one finding and returns, so the comparisons go on and a single run shows all that differs.
// Text beyond 1023 bytes is cut. The arguments must fit the format as for printf; in particular a
// std::string has to be passed as c_str().
static void Mismatch(CaseReport* report, const char* format, ...) {
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    report->mismatches.push_back(text);
}

// Cuts at 160 bytes of the narrowed text without regard to character bounds, so the result is for
// messages only and must not be compared.
static std::string Short(const std::wstring& text) {
    std::string s = Narrow(text.c_str());
    if (s.size() > 160) s = s.substr(0, 160) + "...";
    return s;
}

static std::string DescribeCase(const HostileCase& c, uint64_t caseIndex) {
    char text[1024];
    // Contents appear only as sizes, which keeps the line short enough for the buffer; snprintf
    // cuts whatever is longer. The magic bytes are cast to unsigned char because a negative char
    // would print as ffffffxx instead of two digits.
    snprintf(text, sizeof text, "  case %llu seed 0x%016llx op %s: magic %02x%02x%02x%02x, name %u bytes, code %s, phone code %s, verdict %d,"
           " corrupt proof %d, no listener %d, reply %u bytes, cut %lld, chunk %d, slow %d, flags %d, exists %d,"
           " local %u bytes, cancel at %d, path %s\n",
           (unsigned long long)caseIndex, (unsigned long long)c.seed, HostileOpName(c.op), (unsigned char)c.magic[0],
           (unsigned char)c.magic[1], (unsigned char)c.magic[2], (unsigned char)c.magic[3], (unsigned)c.name.size(),
           c.clientHasCode ? "yes" : "no", c.phoneCodeRight ? "right" : "wrong", c.verdict, c.corruptProof,
           c.noListener, (unsigned)c.reply.size(), c.cut, c.chunk, c.slowMs, c.copyFlags, c.targetExists,
           (unsigned)c.localContent.size(), c.cancelAtCall, Short(c.remotePath).c_str());
    return text;
}

// The limit counts input bytes, not digits: with most = 48 at most 96 digits come out, then "..."
// if bytes remain.
static std::string Hex(const std::string& bytes, size_t most) {
    std::string out;
    char two[4];
    for (size_t i = 0; i < bytes.size() && i < most; i++) {
        snprintf(two, sizeof two, "%02x", (unsigned char)bytes[i]);
        out += two;
    }
    if (bytes.size() > most) out += "...";
    return out;
}

// ---- Local files ----

// The probes of get and put, called in every progress call: a report from
// the middle of the content finds the download's ".part" file or the
// upload's source held open; the 0 % before and the 100 % after the end find
// neither.
static int PartFileThere(void* folder) { return !FindPartFiles(*(const std::wstring*)folder).empty(); }

// The pointer handed to HostSetProbe must be that of a std::wstring, here and in PartFileThere,
// and the string has to live until the exported call has returned.
static int SourceHeldOpen(void* path) { return HostileFileHeldOpen(*(const std::wstring*)path); }

// Opens the file with share mode 0, which Windows refuses with a sharing violation while another
// handle has the file open for reading or writing. Other failures, such as a missing file, count
// as not held open. The handle is closed at once, since while it exists it would itself keep the
// plug-in from opening the file.
int HostileFileHeldOpen(const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, 0, NULL, OPEN_EXISTING, 0, NULL);
    if (f == INVALID_HANDLE_VALUE) return GetLastError() == ERROR_SHARING_VIOLATION;
    CloseHandle(f);
    return 0;
}

// The file's last-write time; 0 when it cannot be read.
static uint64_t LastWriteTime(const std::wstring& path) {
    HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, NULL, OPEN_EXISTING, 0, NULL);
    FILETIME ft = {0, 0};
    if (f != INVALID_HANDLE_VALUE) {
        GetFileTime(f, NULL, NULL, &ft);
        CloseHandle(f);
    }
    // The high half is widened before the shift; shifting a 32-bit value by 32 is undefined. If
    // the open failed, both halves are still 0.
    return ((uint64_t)ft.dwHighDateTime << 32) | ft.dwLowDateTime;
}

// ---- The call ----

// What the exported call gave back.
struct Observed {
    // For a listing 1 when a find handle came back and -1 when not; for the other operations what
    // the exported function returned. It stays 0 when the call was skipped.
    int result = 0;
    DWORD lastError = 0;                    // listing: when the first call failed
    std::vector<WIN32_FIND_DATAW> listed;   // listing
    int extraNext = 0;                      // listing: FsFindNextW answered after the end
};

// The host's buffers: the remote path with room for the path that "Add
// phone by address" writes back, the new path, the local file.
struct CallBuffers {
    std::vector<WCHAR> remote;
    std::vector<WCHAR> newPath;
    std::vector<WCHAR> local;
};

// The exported functions get writable copies, so the case itself stays as it was and
// CompareAddedPhone can still hold the buffer against c.remotePath.
static void FillBuffers(const HostileCase& c, const std::wstring& local, CallBuffers* b) {
    b->remote.assign(c.remotePath.begin(), c.remotePath.end());
    // At least 300 characters, zero-filled: a path of 10 gets 300, one of 400 gets 401. The added
    // zeros also end the string.
    b->remote.resize(c.remotePath.size() + 1 > 300 ? c.remotePath.size() + 1 : 300, 0);
    b->newPath.assign(c.newPath.begin(), c.newPath.end());
    b->newPath.push_back(0);
    b->local.assign(local.begin(), local.end());
    b->local.push_back(0);
}

static void CallOperation(TestHost* h, const HostileCase& c, CallBuffers* b, Observed* o) {
    switch (c.op) {
        case HostileList: {
            WIN32_FIND_DATAW data;
            // A non-zero fill makes fields that the plug-in leaves unwritten visible, because
            // CompareEntries wants zeros in them. The same record is reused for the following
            // entries without a new fill, so there the previous entry's data plays this part.
            memset(&data, 0x5A, sizeof data);
            HANDLE find = h->FsFindFirstW(b->remote.data(), &data);
            if (find == INVALID_HANDLE_VALUE) {
                // Read directly after the failed call, before another API call can replace the
                // value.
                o->lastError = GetLastError();
                o->result = -1;
            } else {
                o->result = 1;
                o->listed.push_back(data);
                while (h->FsFindNextW(find, &data)) o->listed.push_back(data);
                // One call more after the end has been reported: the plug-in must say "no more"
                // again, and CompareEntries reports it if it does not. It has to come before the
                // find handle is closed.
                o->extraNext = h->FsFindNextW(find, &data);
                h->FsFindClose(find);
            }
            break;
        }
        case HostileGet: {
            RemoteInfo info;
            memset(&info, 0, sizeof info);
            o->result = h->FsGetFileW(b->remote.data(), b->local.data(), c.copyFlags, &info);
            break;
        }
        case HostilePut:
            o->result = h->FsPutFileW(b->local.data(), b->remote.data(), c.copyFlags);
            break;
        case HostileDelete:
            o->result = h->FsDeleteFileW(b->remote.data());
            break;
        case HostileRemoveDir:
            o->result = h->FsRemoveDirW(b->remote.data());
            break;
        case HostileMkDir:
            o->result = h->FsMkDirW(b->remote.data());
            break;
        case HostileMove:
        // Both operations use the one export; renameMove and overwrite come from the case and are
        // not derived from c.op here.
        case HostileCopy: {
            RemoteInfo info;
            memset(&info, 0, sizeof info);
            o->result = h->FsRenMovFileW(b->remote.data(), b->newPath.data(), c.renameMove, c.overwrite, &info);
            break;
        }
        case HostileAddPhone: {
            WCHAR verb[] = L"open";
            o->result = h->FsExecuteFileW(NULL, b->remote.data(), verb);
            break;
        }
    }
}

// ---- Comparisons ----

static void CompareEntries(CaseReport* report, const Expected& e, const Observed& o) {
    if (o.listed.size() != e.entries.size()) {
        Mismatch(report, "%u entries listed, expected %u", (unsigned)o.listed.size(), (unsigned)e.entries.size());
    }
    // The order of the entries counts, as they are compared pair by pair. With unequal counts the
    // common part is still compared, which usually shows where the lists part.
    for (size_t i = 0; i < o.listed.size() && i < e.entries.size(); i++) {
        const WIN32_FIND_DATAW& d = o.listed[i];
        const ExpectedEntry& x = e.entries[i];
        uint64_t size = ((uint64_t)d.nFileSizeHigh << 32) | d.nFileSizeLow;
        uint64_t time = ((uint64_t)d.ftLastWriteTime.dwHighDateTime << 32) | d.ftLastWriteTime.dwLowDateTime;
        // The search stays within the array, so a name without a terminator is noticed instead of
        // being read past its end.
        const WCHAR* end = wmemchr(d.cFileName, 0, MAX_PATH);
        int terminated = end != NULL;
        int restZero = terminated;
        // All characters from the terminator to the end of the array must be zero. After "camera",
        // an entry "a" written without clearing would leave "mera" behind its terminator. When end
        // is NULL, restZero is already 0 and the pointer is not used.
        for (const WCHAR* p = end; restZero && p < d.cFileName + MAX_PATH; p++) restZero = *p == 0;
        for (int k = 0; restZero && k < 14; k++) restZero = d.cAlternateFileName[k] == 0;
        restZero = restZero && d.dwReserved0 == 0 && d.dwReserved1 == 0 && d.ftCreationTime.dwLowDateTime == 0 &&
                   d.ftCreationTime.dwHighDateTime == 0 && d.ftLastAccessTime.dwLowDateTime == 0 &&
                   d.ftLastAccessTime.dwHighDateTime == 0;
        // The order of the tests matters: the name is compared as a string only once it is known
        // to be terminated.
        if (!terminated || !restZero || x.name != d.cFileName || d.dwFileAttributes != x.attributes ||
            size != x.size || time != x.time) {
            Mismatch(report, "entry %u: \"%s\" attr %lx size %llu time %llx, expected \"%s\" attr %lx size %llu"
                     " time %llx", (unsigned)i, terminated ? Short(d.cFileName).c_str() : "(unterminated)",
                     d.dwFileAttributes, (unsigned long long)size, (unsigned long long)time, Short(x.name).c_str(),
                     x.attributes, (unsigned long long)x.size, (unsigned long long)x.time);
            // Stops at the first difference, since one missing or extra entry shifts the rest and
            // would make each later pair differ too.
            break;
        }
    }
    if (o.extraNext) Mismatch(report, "FsFindNextW went on after the end");
}

static void CompareLogs(CaseReport* report, const std::vector<std::wstring>& expected,
                        const std::vector<std::wstring>& logs) {
    // The lines must agree exactly, in number, text and order. On a difference up to four of each
    // side are shown after the counts.
    if (logs == expected) return;
    Mismatch(report, "%u log lines, expected %u", (unsigned)logs.size(), (unsigned)expected.size());
    for (size_t i = 0; i < logs.size() && i < 4; i++) Mismatch(report, "  logged: %s", Short(logs[i]).c_str());
    for (size_t i = 0; i < expected.size() && i < 4; i++) Mismatch(report, "  expected: %s", Short(expected[i]).c_str());
}

static void CompareDialogs(CaseReport* report, const Expected& e, const std::vector<HostRequest>& requests) {
    int requestsMatch = requests.size() == e.requests.size();
    for (size_t i = 0; requestsMatch && i < requests.size(); i++) {
        const HostRequest& q = requests[i];
        // Besides type and text, each dialog must carry the fixed title, start with an empty
        // answer, and allow 64 characters for a text request or 4 for another type.
        requestsMatch = q.type == e.requests[i].first && q.text == e.requests[i].second && q.title == L"Vantrel" &&
                        q.answerWasEmpty && q.maxLen == (q.type == RequestTypeText ? 64 : 4);
    }
    if (requestsMatch) return;
    Mismatch(report, "%u dialogs, expected %u", (unsigned)requests.size(), (unsigned)e.requests.size());
    for (size_t i = 0; i < requests.size() && i < 4; i++) {
        Mismatch(report, "  dialog type %d: %s", requests[i].type, Short(requests[i].text).c_str());
    }
}

// What the phone read on each connection, and that the plug-in closed them.
static void CompareConnections(CaseReport* report, const HostileCase& c, const Expected& e,
                               const std::vector<TestPhoneRecord>& records, int abortedInContent) {
    // A download cancelled in its content ends on its first connection, even where the prediction
    // counts another for the delete of a move. A cancelled upload keeps the predicted number.
    int connections = abortedInContent && c.op == HostileGet ? 1 : e.connections;
    if ((int)records.size() != connections) {
        Mismatch(report, "%u connections, expected %d", (unsigned)records.size(), connections);
    } else if (e.checkRequest && !records.empty()) {
        const std::string got(records[0].request.begin(), records[0].request.end());
        // The phone may have read only the beginning of a cancelled upload, so a prefix is enough:
        // if 300 of 1000 expected bytes arrived, those 300 must match.
        int partial = abortedInContent && c.op == HostilePut;
        int ok = partial ? got.size() <= e.request.size() && e.request.compare(0, got.size(), got) == 0
                         : got == e.request;
        if (!ok) {
            Mismatch(report, "the phone read %u bytes %s, expected %u bytes %s", (unsigned)got.size(),
                     Hex(got, 48).c_str(), (unsigned)e.request.size(), Hex(e.request, 48).c_str());
        }
        // A second connection carries the delete request, which is compared in full. This is
        // reached only when the number of connections was right and the requests are to be
        // checked.
        if (records.size() == 2) {
            const std::string got2(records[1].request.begin(), records[1].request.end());
            if (got2 != e.secondRequest) {
                Mismatch(report, "the delete read %s, expected %s", Hex(got2, 48).c_str(),
                         Hex(e.secondRequest, 48).c_str());
            }
        }
    }
    for (size_t i = 0; i < records.size(); i++) {
        // Asked of each recorded connection, also when their number was wrong.
        if (!records[i].clientClosed) Mismatch(report, "connection %u was not closed by the plug-in", (unsigned)i);
    }
    // With no pairing code, or without a whole greeting, the plug-in sends
    // nothing: no nonce, no proof, no request.
    if (e.sendsNothing && !records.empty() && (records[0].clientBytes != 0 || !records[0].request.empty())) {
        Mismatch(report, "the plug-in sent %d handshake bytes and %u more with no code or greeting",
                 records[0].clientBytes, (unsigned)records[0].request.size());
    }
}

static void CompareProgress(CaseReport* report, const HostileCase& c, const Expected& e,
                            const std::vector<HostProgress>& progress, int result, int expectedResult) {
    // A case without progress is finished here; the checks below rely on at least one report, as
    // progress[0] and back() are used without a further test.
    if (e.progressExpected == 0) {
        if (!progress.empty()) Mismatch(report, "%u progress calls where none were expected", (unsigned)progress.size());
        return;
    }
    if (progress.empty()) {
        Mismatch(report, "no progress call");
        return;
    }
    if (progress[0].percent != 0) Mismatch(report, "first progress %d, not 0", progress[0].percent);
    // Starting at -1 lets the first 0 pass. Repeated values are allowed, falling ones are not: 0,
    // 40, 40, 100 passes, while 0, 40, 30 is reported.
    int last = -1;
    for (size_t i = 0; i < progress.size(); i++) {
        if (progress[i].percent < last || progress[i].percent > 100) {
            Mismatch(report, "progress %d after %d", progress[i].percent, last);
        }
        last = progress[i].percent;
    }
    // Only the last call may have been answered with a cancel. If call 2 was cancelled (i = 1) and
    // another followed, call 3 is named, hence i + 2.
    for (size_t i = 0; i + 1 < progress.size(); i++) {
        if (progress[i].answer) Mismatch(report, "progress call %u came after a cancel", (unsigned)(i + 2));
    }
    const HostProgress& final = progress.back();
    if (result == ResultAborted && !final.answer) Mismatch(report, "aborted without a cancel");
    if (c.op == HostileMove || c.op == HostileCopy) {
        // An aborted move or copy need not reach 100 %, so the count below does not apply to it.
        if (result == ResultAborted) return;
        // 0 % before the request and 100 % after it, whatever its outcome;
        // a cancel at the 100 % is too late to count.
        if (progress.size() != 2 || final.percent != 100) {
            Mismatch(report, "move/copy made %u progress calls ending at %d %%, not 0 and 100", (unsigned)progress.size(),
                     final.percent);
        }
        return;
    }
    // Get and put: the 0 % comes before anything is open; reports from the
    // middle only while content moves; one final 100 % after a transfer that
    // completed, as the last call, and none after a failure or a cancel.
    if (progress[0].probed != 0) Mismatch(report, "the 0 %% report came with the transfer under way");
    size_t finals = 0;
    // Starts behind the 0 % report, which was checked above. From here a probe of 1 marks a report
    // from the middle, and anything else is taken for the final one.
    for (size_t i = 1; i < progress.size(); i++) {
        if (progress[i].probed == 1) {
            if (!e.contentLoop) {
                Mismatch(report, "progress call %u (%d %%) came from the middle of a transfer that moves no content",
                         (unsigned)(i + 1), progress[i].percent);
            }
            continue;
        }
        finals++;
        if (i + 1 != progress.size()) Mismatch(report, "progress call %u came after the final report", (unsigned)(i + 2));
        if (progress[i].percent != 100) Mismatch(report, "the final report says %d %%", progress[i].percent);
        // By the final report the transfer is over, so a cancel given there must not turn the
        // result into an abort.
        if (progress[i].answer && result == ResultAborted) Mismatch(report, "a cancel at the final report was obeyed");
    }
    // Goes by the predicted result, not the observed one, so a plug-in that returns the wrong code
    // is still held to the right number of final reports.
    int completed = expectedResult != ResultAborted && e.transferOk;
    if (completed && finals != 1) Mismatch(report, "%u final 100 %% reports after a complete transfer", (unsigned)finals);
    if (!completed && finals != 0) {
        Mismatch(report, "a final 100 %% report after %s", expectedResult == ResultAborted ? "a cancel" : "a failure");
    }
}

// The download's target, the upload's source.
static void CompareLocalFiles(CaseReport* report, const HostileCase& c, const Expected& e, int result,
                              const std::wstring& target, const std::wstring& source) {
    if (c.op == HostileGet) {
        std::string now;
        int present = ReadBytes(target, &now);
        // A moving download can end in a read error although its transfer went through. The target
        // must then be as complete as after ResultOk.
        if (result == ResultOk || (result == ResultReadError && e.transferOk && (c.copyFlags & CopyMove))) {
            if (!present || now != e.content) {
                Mismatch(report, "target %s, %u bytes, expected %u bytes", present ? "differs" : "missing",
                         (unsigned)now.size(), (unsigned)e.content.size());
            }
            // A predicted time of 0 means that there is none to check.
            if (present && e.fileTime != 0) {
                uint64_t value = LastWriteTime(target);
                if (value != e.fileTime) Mismatch(report, "target time %llx, expected %llx",
                                                  (unsigned long long)value, (unsigned long long)e.fileTime);
            }
        } else if (c.targetExists) {
            // After other results an existing target must still hold its old bytes, and where
            // there was none, none may appear.
            if (!present || now != c.oldContent) Mismatch(report, "the old target was changed");
        } else if (present) {
            Mismatch(report, "a failed download left a target of %u bytes", (unsigned)now.size());
        }
    }
    if (c.op == HostilePut) {
        int kept = PathExists(source);
        // The source may vanish only after a successful upload with the move flag. Kept and gone
        // must therefore be opposites; a failed move that lost the file has both at 0 and is
        // reported.
        int gone = result == ResultOk && (c.copyFlags & CopyMove);
        if (kept == gone) Mismatch(report, "local file %s after result %d", kept ? "kept" : "deleted", result);
    }
}

// "Add phone by address": the path it opens and the address it remembers.
static void CompareAddedPhone(CaseReport* report, HostileWorker* w, const HostileCase& c, const Expected& e,
                              int result, const std::vector<WCHAR>& remote) {
    TestHost* h = &w->host;
    // Only ExecOpenPath lets the plug-in replace the buffer, with a backslash and the greeted
    // name: "Phone A" gives "\Phone A". With another result the path passed in must still be
    // there.
    std::wstring expectedBuffer = result == ExecOpenPath ? L"\\" + e.greetedName : c.remotePath;
    if (expectedBuffer != remote.data()) {
        Mismatch(report, "path buffer \"%s\", expected \"%s\"", Short(remote.data()).c_str(),
                 Short(expectedBuffer).c_str());
    }
    // Depends on the predicted greeting, not on the result: where a name is predicted, the address
    // must be stored under it.
    if (!e.greetedName.empty()) {
        std::wstring stored = HostReadIni(h, e.greetedName.c_str(), L"address");
        if (stored != Widen(w->address.c_str())) {
            Mismatch(report, "address under [%s] is \"%s\"", Short(e.greetedName).c_str(), Short(stored).c_str());
        }
        // A NULL key removes the whole section, so an address stored by this case cannot satisfy
        // the check of a later one.
        WritePrivateProfileStringW(e.greetedName.c_str(), NULL, NULL, h->iniPath.c_str());
    }
}

// ---- One case ----

int RunHostileCase(HostileWorker* w, const HostileCase& c, uint64_t caseIndex) {
    CaseReport report;
    TestHost* host = &w->host;
    TestHost* h = host;

    // Settings: the address always; the code as the case wants it.
    if (c.clientHasCode != w->codeInIni) {
        std::wstring code = Widen(w->code.c_str());
        WritePrivateProfileStringW(w->phoneName.c_str(), L"code", c.clientHasCode ? code.c_str() : NULL,
                                   h->iniPath.c_str());
        w->codeInIni = c.clientHasCode;
    }

    std::wstring target = w->folder + L"\\target.bin";
    std::wstring source = w->folder + L"\\source.bin";
    // The worker's folder is used again from case to case, so a target left by an earlier download
    // must be overwritten or removed; otherwise the check for a failed download would find the old
    // file.
    if (c.op == HostileGet) {
        if (c.targetExists) {
            WriteBytes(target, c.oldContent);
        } else {
            DeleteFileW(target.c_str());
        }
    }
    uint64_t putTime = 0;
    if (c.op == HostilePut) {
        WriteBytes(source, c.localContent);
        // The time is read back from the file because the file system sets it on writing. It must
        // be known before the prediction is made, and the source must not be written again
        // afterwards.
        putTime = WireTimeOf(LastWriteTime(source));
    }

    Expected e;
    ExpectHostileOutcome(*w, c, putTime, &e);

    TestPhone* phone = NULL;
    // Without a listener phone stays NULL and goes to TestPhoneFinish like that.
    if (!c.noListener) {
        phone = StartHostilePhone(*w, c);
        if (phone == NULL) {
            Mismatch(&report, "the test phone could not start");
        }
    }
    HostReset(host);
    // Cancel, probe and answer are set after HostReset, so that they belong to this case, and
    // before the call that uses them.
    if (c.cancelAtCall > 0) HostCancelAt(host, c.cancelAtCall);
    if (c.op == HostileGet) HostSetProbe(host, PartFileThere, &w->folder);
    if (c.op == HostilePut) HostSetProbe(host, SourceHeldOpen, &source);
    if (c.op == HostileAddPhone) HostAnswer(host, Widen(w->address.c_str()));

    CallBuffers buffers;
    FillBuffers(c, c.op == HostilePut ? source : target, &buffers);
    Observed o;
    // The watchdog gets one text for the call and another for finishing the phone, so that a hang
    // can be told apart by the stage named.
    WatchdogBusy(w->index, DescribeCase(c, caseIndex));
    DWORD start = GetTickCount();
    // Skipped when the phone did not start. The comparisons below run all the same and may add
    // mismatches that only follow from this one.
    if (report.mismatches.empty()) CallOperation(h, c, &buffers, &o);
    // Taken before the phone is finished, so that waiting for it does not count as time of the
    // plug-in.
    DWORD took = Elapsed(start);
    WatchdogBusy(w->index, "finishing the phone of " + DescribeCase(c, caseIndex));
    std::vector<TestPhoneRecord> records = TestPhoneFinish(phone);
    WatchdogIdle(w->index);
    if ((long)took > w->longest) w->longest = (long)took;

    std::vector<HostProgress> progress = HostProgressOf(host);
    std::vector<std::wstring> logs = HostLogsOf(host);
    std::vector<HostRequest> requests = HostRequestsOf(host);

    // Whether reports come from the middle of the content depends on timing;
    // which of them the cancel reaches is in the record. One that reaches a
    // report from the middle is obeyed; one that reaches the final report,
    // or none, changes nothing (the case's own result holds).
    int expectedResult = e.result;
    int abortedInContent = 0;
    // Calls are counted from 1: a cancel at call 3 looks at progress[2], and only if that many
    // calls came. A cancel at call 1 meets the 0 % report, before the content, and is left to the
    // predicted result.
    if ((c.op == HostileGet || c.op == HostilePut) && c.cancelAtCall > 1 && (size_t)c.cancelAtCall <= progress.size() &&
        progress[(size_t)c.cancelAtCall - 1].probed == 1) {
        abortedInContent = 1;
        expectedResult = ResultAborted;
    }
    if ((c.op == HostileGet || c.op == HostilePut) && c.cancelAtCall > 1) {
        // Index 0 counts cancels that reached the content, 1 those that met a report outside it,
        // and 2 those whose call never came.
        w->cancels[abortedInContent ? 0 : (size_t)c.cancelAtCall <= progress.size() ? 1 : 2]++;
    }

    if (o.result != expectedResult) Mismatch(&report, "result %d, expected %d", o.result, expectedResult);
    // Looked at only after a failed listing; lastError is not set otherwise.
    if (c.op == HostileList && o.result == -1 && (int)o.lastError != e.lastError) {
        Mismatch(&report, "last error %lu, expected %d", o.lastError, e.lastError);
    }
    if (c.op == HostileList && o.result == 1) CompareEntries(&report, e, o);

    // A transfer cancelled in its content reads no final status and never
    // gets to a move's delete.
    if (abortedInContent && e.logs.size() > e.logsBeforeEnd) e.logs.resize(e.logsBeforeEnd);
    CompareLogs(&report, e.logs, logs);
    CompareDialogs(&report, e, requests);
    CompareConnections(&report, c, e, records, abortedInContent);
    CompareProgress(&report, c, e, progress, o.result, expectedResult);
    CompareLocalFiles(&report, c, e, o.result, target, source);
    if (c.op == HostileAddPhone) CompareAddedPhone(&report, w, c, e, o.result, buffers.remote);
    // Checked after each operation, not just downloads. Leftovers are reported and then deleted,
    // or PartFileThere and this check would find them again in the next case.
    std::vector<std::wstring> parts = FindPartFiles(w->folder);
    if (!parts.empty()) {
        Mismatch(&report, "%u .part files left, first %s", (unsigned)parts.size(), Short(parts[0]).c_str());
        for (const std::wstring& p : parts) DeleteFileW(p.c_str());
    }
    // Twenty seconds, plus 2000 times the phone's delay: slowMs = 5 allows 30000 ms.
    if (took > 20000u + (DWORD)c.slowMs * 2000u) Mismatch(&report, "the call took %lu ms", (unsigned long)took);

    w->cases++;
    w->perOp[c.op]++;
    // Counted by the predicted outcome and before the verdict, so the tallies show what was
    // exercised, failed cases included.
    w->outcomes[e.outcome]++;
    if (report.mismatches.empty()) return 1;
    w->failures++;
    std::string text = DescribeCase(c, caseIndex);
    for (const std::string& m : report.mismatches) text += "    " + m + "\n";
    // The whole report goes out in one printf, and through "%s", because the messages themselves
    // contain percent signs.
    printf("%s", text.c_str());
    return 0;
}
