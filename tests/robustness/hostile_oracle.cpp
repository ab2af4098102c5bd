// The oracle: the outcome that the plug-in must give for a hostile case,
// worked out from the bytes the phone sends and the plug-in's rules.
#include "hostile_oracle.h"

#include "hostile_rules.h"
#include "plugin/host_interface.h"
#include "test_helpers.h"

// The plug-in's reads of what the phone delivered: a read past the end
// fails as on a lost connection.
struct Reader {
    const std::string* bytes;
    size_t pos;
};

static int ReadByte(Reader* r, int* value) {
    if (r->pos >= r->bytes->size()) return 0;
    *value = (unsigned char)(*r->bytes)[r->pos++];
    return 1;
}

static int ReadU64(Reader* r, uint64_t* value) {
    if (r->bytes->size() - r->pos < 8) return 0;
    uint64_t v = 0;
    for (int i = 0; i < 8; i++) v = (v << 8) | (unsigned char)(*r->bytes)[r->pos++];
    *value = v;
    return 1;
}

static int ReadString(Reader* r, size_t capacity, std::string* kept) {
    if (r->bytes->size() - r->pos < 2) return 0;
    size_t length = ((size_t)(unsigned char)(*r->bytes)[r->pos] << 8) | (unsigned char)(*r->bytes)[r->pos + 1];
    if (r->bytes->size() - r->pos - 2 < length) return 0;
    size_t keep = length < capacity - 1 ? length : capacity - 1;
    *kept = r->bytes->substr(r->pos + 2, keep);
    r->pos += 2 + length;
    return 1;
}

static const wchar_t LostText[] = L"The connection to the phone was lost.";

// The text ends inside a multi-byte UTF-8 sequence: a lead byte with fewer
// continuation bytes after it than it announces. Only the part before a zero
// byte counts, as a converter told to stop at the terminator sees it.
static int EndsInCutUtf8(const std::string& bytes) {
    std::string text = bytes.substr(0, bytes.find('\0'));
    size_t continuations = 0;
    while (continuations < 3 && continuations < text.size() &&
           ((unsigned char)text[text.size() - 1 - continuations] & 0xC0) == 0x80) {
        continuations++;
    }
    if (continuations == text.size()) return 0;
    unsigned char lead = (unsigned char)text[text.size() - 1 - continuations];
    size_t length = lead >= 0xC2 && lead <= 0xDF   ? 2
                    : lead >= 0xE0 && lead <= 0xEF ? 3
                    : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                   : 0;
    return length > 0 && continuations + 1 < length;
}

// What RecvStatus returns and logs for these bytes; notes a logged message
// that ends in a cut sequence.
static int ExpectStatus(Reader* r, std::vector<std::wstring>* logs, int* cutUtf8) {
    int status;
    if (!ReadByte(r, &status)) {
        logs->push_back(LostText);
        return 3;
    }
    if (status == 0) return 0;
    std::string message;
    if (!ReadString(r, 400, &message)) return status;
    if (status == 2) return 2;
    if (EndsInCutUtf8(message)) *cutUtf8 |= HostileCutMessage;
    logs->push_back(DecodeUtf8(message, 399));
    return status;
}

// The phone path of a host path as it goes on the wire.
static std::string WirePath(const std::wstring& hostPath) { return WireString(PhonePathOf(hostPath)); }

// The call ends before it connects: the phone sees no connection at all.
static void EndBeforeContact(Expected* e, int result) {
    e->result = result;
    e->connections = 0;
    e->checkRequest = 0;
}

static int HandshakeOutcome(const HostileCase& c, long long delivered, long long* replyStart) {
    long long greeting = HostileGreetingLength(c);
    if (c.noListener || c.magic != "VTR1" || delivered < greeting) return OutcomeUnreachable;
    if (c.op == HostileAddPhone || !c.clientHasCode) return OutcomePairingFailed;
    if (delivered < greeting + 1 || HostileVerdict(c) != 0) return OutcomePairingFailed;
    if (delivered < greeting + 33 || !c.phoneCodeRight || c.corruptProof) return OutcomePairingFailed;
    *replyStart = greeting + 33;
    return OutcomeOk;
}

// The log line of a file operation whose phone did not open.
static std::wstring OpenFailureText(const std::wstring& phone, int outcome) {
    return outcome == OutcomeUnreachable ? phone + L" cannot be reached. Is the app started on the phone?"
                                         : phone + L": the pairing code is wrong. Open the phone's folder again.";
}

static void ExpectList(const HostileCase& c, const std::wstring& phone, Reader* reader, Expected* e) {
    e->result = -1;
    e->lastError = ERROR_PATH_NOT_FOUND;
    if (e->outcome == OutcomeUnreachable) {
        std::wstring text = phone +
                            L" cannot be reached.\nStart the Vantrel app on the phone and check that it is on "
                            L"the same Wi-Fi.";
        e->logs.push_back(text);
        e->requests.push_back(std::make_pair((int)RequestTypeMessage, text));
        return;
    }
    if (e->outcome == OutcomePairingFailed) {
        e->requests.push_back(std::make_pair((int)RequestTypeText, std::wstring(L"Pairing code shown on the phone:")));
        return;
    }
    e->request = std::string(1, '\x01') + WirePath(c.remotePath);
    if (ExpectStatus(reader, &e->logs, &e->cutUtf8) != 0) return;
    for (;;) {
        int marker;
        if (!ReadByte(reader, &marker) || (marker != 0 && marker != 1)) break;
        if (marker == 0) {
            e->result = e->entries.empty() ? -1 : 1;
            e->lastError = e->entries.empty() ? ERROR_NO_MORE_FILES : 0;
            break;
        }
        std::string name;
        int kind;
        uint64_t size, time;
        if (!ReadString(reader, 1024, &name) || !ReadByte(reader, &kind) || !ReadU64(reader, &size) ||
            !ReadU64(reader, &time)) {
            break;
        }
        if (EndsInCutUtf8(name)) e->cutUtf8 |= HostileCutEntryName;
        std::wstring n;
        if (!ListedEntryName(name, &n)) continue;
        ExpectedEntry entry = {n, kind != 0 ? (DWORD)FILE_ATTRIBUTE_DIRECTORY : (DWORD)FILE_ATTRIBUTE_NORMAL, size,
                               FindRecordTime(time)};
        e->entries.push_back(entry);
    }
    // A listing that fails lists nothing of what came before.
    if (e->result != 1) e->entries.clear();
}

// The start of a download or an upload: refused before contact, then the
// 0 % report (a cancel there also ends the call before contact), then the
// phone's opening. Returns 1 when the request goes out.
static int ExpectTransferStart(const HostileCase& c, const std::wstring& phone, int refused, int refusal,
                               int openFailure, Expected* e) {
    if (refused) {
        EndBeforeContact(e, refusal);
        return 0;
    }
    e->progressExpected = 1;
    if (c.cancelAtCall == 1) {
        EndBeforeContact(e, ResultAborted);
        return 0;
    }
    if (e->outcome != OutcomeOk) {
        e->result = openFailure;
        e->logs.push_back(OpenFailureText(phone, e->outcome));
        return 0;
    }
    return 1;
}

static void ExpectGet(const HostileCase& c, const std::wstring& phone, Reader* reader, Expected* e) {
    int refused = !(c.copyFlags & (CopyOverwrite | CopyResume)) && c.targetExists;
    if (!ExpectTransferStart(c, phone, refused, ResultExists, ResultReadError, e)) return;
    e->request = std::string(1, '\x02') + WirePath(c.remotePath);
    int status = ExpectStatus(reader, &e->logs, &e->cutUtf8);
    if (status != 0) {
        e->result = status == 1 ? ResultNotFound : ResultReadError;
        return;
    }
    uint64_t size, time;
    if (!ReadU64(reader, &size) || !ReadU64(reader, &time)) {
        e->result = ResultReadError;
        return;
    }
    e->contentLoop = size > 0;
    e->logsBeforeEnd = e->logs.size();
    if (reader->bytes->size() - reader->pos < size) {
        e->result = ResultReadError;
        return;
    }
    e->transferOk = 1;
    e->progressExpected = 2;
    e->content = reader->bytes->substr(reader->pos, (size_t)size);
    // Checked only before 2100, a time that the file system keeps.
    if (time != 0 && time < 4102444800000ULL) e->fileTime = FindRecordTime(time);
    e->result = ResultOk;
    if (c.copyFlags & CopyMove) {
        e->connections = 2;
        e->secondRequest = std::string(1, '\x04') + WirePath(c.remotePath);
        Reader deleteReader = {&c.deleteReply, 0};
        if (ExpectStatus(&deleteReader, &e->logs, &e->cutUtf8) != 0) e->result = ResultReadError;
    }
}

static void ExpectPut(const HostileCase& c, const std::wstring& phone, uint64_t putTime, Reader* reader,
                      Expected* e) {
    if (!ExpectTransferStart(c, phone, HostPathDepth(c.remotePath) < 3, ResultWriteError, ResultWriteError, e)) {
        return;
    }
    e->request = std::string(1, '\x03') + WirePath(c.remotePath);
    AppendByte(&e->request, (c.copyFlags & CopyOverwrite) ? 1 : 0);
    e->request += WireU64(c.localContent.size());
    e->request += WireU64(putTime);
    int first = ExpectStatus(reader, &e->logs, &e->cutUtf8);
    if (first != 0) {
        e->result = first == 2 ? ResultExists : ResultWriteError;
        return;
    }
    e->request += c.localContent;
    e->contentLoop = !c.localContent.empty();
    e->logsBeforeEnd = e->logs.size();
    int final = ExpectStatus(reader, &e->logs, &e->cutUtf8);
    e->result = final == 0 ? ResultOk : ResultWriteError;
    if (final == 0) {
        e->transferOk = 1;
        e->progressExpected = 2;
    }
}

// Delete, remove folder, make folder: 1 or 0.
static void ExpectSimple(const HostileCase& c, const std::wstring& phone, Reader* reader, Expected* e) {
    e->result = 0;
    if (e->outcome != OutcomeOk) {
        e->logs.push_back(OpenFailureText(phone, e->outcome));
        return;
    }
    e->request = std::string(1, c.op == HostileMkDir ? '\x05' : '\x04') + WirePath(c.remotePath);
    e->result = ExpectStatus(reader, &e->logs, &e->cutUtf8) == 0 ? 1 : 0;
}

static void ExpectMoveOrCopy(const HostileCase& c, const std::wstring& phone, Reader* reader, Expected* e) {
    if (e->outcome != OutcomeOk) {
        e->result = ResultReadError;
        e->logs.push_back(OpenFailureText(phone, e->outcome));
        return;
    }
    e->progressExpected = 2;
    if (c.cancelAtCall == 1) {
        e->result = ResultAborted;
        e->progressExpected = 1;
        e->request.clear();
        return;
    }
    e->request = std::string(1, c.renameMove ? '\x06' : '\x07') + WirePath(c.remotePath) + WirePath(c.newPath);
    AppendByte(&e->request, c.overwrite ? 1 : 0);
    int status = ExpectStatus(reader, &e->logs, &e->cutUtf8);
    e->result = status == 0   ? ResultOk
                : status == 2 ? ResultExists
                : status == 1 ? ResultNotFound
                              : ResultWriteError;
}

static void ExpectAddPhone(Expected* e) {
    static const wchar_t NoApp[] = L"No Vantrel app answers at this address.";
    e->requests.push_back(
        std::make_pair((int)RequestTypeText, std::wstring(L"Address shown on the phone (for example 192.168.1.50):")));
    e->request.clear();
    if (e->greetedName.empty()) {
        e->result = ExecDone;
        e->logs.push_back(NoApp);
        e->requests.push_back(std::make_pair((int)RequestTypeMessage, std::wstring(NoApp)));
    } else {
        e->result = e->greetedName == L"Add phone by address" ? ExecDone : ExecOpenPath;
    }
}

void ExpectHostileOutcome(const HostileWorker& w, const HostileCase& c, uint64_t putTime, Expected* e) {
    long long delivered = HostileBytesSent(c);
    long long replyStart = 0;
    e->outcome = HandshakeOutcome(c, delivered, &replyStart);
    std::string replyBytes =
        e->outcome == OutcomeOk ? c.reply.substr(0, (size_t)(delivered - replyStart)) : std::string();
    Reader reader = {&replyBytes, 0};
    e->connections = c.noListener ? 0 : 1;
    // The phone records what it reads only once its proof is out whole and
    // the reply begins, so a cut right at the end of the proof records nothing.
    e->checkRequest = e->outcome != OutcomeOk || delivered > replyStart;
    e->result = 0;
    e->lastError = 0;
    e->transferOk = 0;
    e->contentLoop = 0;
    e->logsBeforeEnd = 0;
    e->sendsNothing = e->outcome == OutcomeUnreachable || c.op == HostileAddPhone || !c.clientHasCode;
    e->cutUtf8 = 0;
    e->progressExpected = 0;
    e->fileTime = 0;

    if (e->outcome != OutcomeUnreachable || c.op == HostileAddPhone) {
        if (c.magic == "VTR1" && delivered >= HostileGreetingLength(c) && !c.noListener) {
            // The greeting's name as far as its 199 kept bytes.
            std::string kept = c.name.substr(0, 199);
            e->greetedName = SanitizedPhoneName(kept);
            if (EndsInCutUtf8(kept)) e->cutUtf8 |= HostileCutGreeting;
        }
    }

    switch (c.op) {
        case HostileList:
            ExpectList(c, w.phoneName, &reader, e);
            break;
        case HostileGet:
            ExpectGet(c, w.phoneName, &reader, e);
            break;
        case HostilePut:
            ExpectPut(c, w.phoneName, putTime, &reader, e);
            break;
        case HostileDelete:
        case HostileRemoveDir:
        case HostileMkDir:
            ExpectSimple(c, w.phoneName, &reader, e);
            break;
        case HostileMove:
        case HostileCopy:
            ExpectMoveOrCopy(c, w.phoneName, &reader, e);
            break;
        case HostileAddPhone:
            ExpectAddPhone(e);
            break;
    }
}

int HostileCaseCutsUtf8(const HostileWorker& worker, const HostileCase& c) {
    Expected e;
    ExpectHostileOutcome(worker, c, 0, &e);
    return e.cutUtf8;
}
