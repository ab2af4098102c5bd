// The reference programs under the same runtime as the plug-in: the least a
// Windows program must do to move the same bytes through the same phone
// simulator. Each speaks the simulator's handshake itself, sends one request
// and then only receives or sends through one 256 KiB buffer.
//   vtbench-ref --mode=get|put|list|connect|handshake --address=A [--code=C]
//               [--path=/phone/path] [--local=FILE] [--count=N] [--records=1] [--reps=N]
#include "bench_common.h"
#include "bench_guard.h"
#include "bench_session.h"

#include "connection/protocol.h"
#include "connection/sha256.h"

#include <stdio.h>
#include <string.h>
#include <wincrypt.h>
#include <bcrypt.h>
#include <ws2tcpip.h>

// Caps a single recv, ReadFile or WriteFile and sizes the buffer that main allocates. Larger
// content is split: 600000 bytes take at least three rounds, for instance 262144, 262144 and
// 75712. It is an int because recv takes its length as one.
static const int ChunkSize = 262144;

// Most significant byte first: the loop fills out[7] down to out[0] while shifting the low byte
// off, so 300 becomes six zero bytes, then 1 and 44. out must have room for 8 bytes.
static void PutU64(unsigned char* out, uint64_t value) {
    for (int i = 7; i >= 0; i--) {
        out[i] = (unsigned char)(value & 0xff);
        value >>= 8;
    }
}

// Inverse of PutU64: each step moves the bytes read so far up by 8 bits, so six zeros, 1 and 44
// give 1 * 256 + 44 = 300.
static uint64_t GetU64(const unsigned char* in) {
    uint64_t value = 0;
    for (int i = 0; i < 8; i++) value = (value << 8) | in[i];
    return value;
}

// Request code and path in one send.
static int SendRequest(SOCKET s, int code, const std::string& path) {
    // Code byte, path length in two bytes with the high one first, then the path without a
    // terminator. "/DCIM" gives 8 bytes: the code, 0, 5 and the five characters. OpenSession turns
    // TCP_NODELAY on, so sending these pieces separately could put each in its own small packet.
    std::string request;
    request += (char)code;
    request += (char)((path.size() >> 8) & 0xff);
    request += (char)(path.size() & 0xff);
    request += path;
    return SendExact(s, request.data(), (int)request.size());
}

// Reads a status reply; 0 for ok.
static int ReadStatus(SOCKET s) {
    unsigned char status = StatusLost;
    if (!RecvExact(s, &status, 1)) return StatusLost;
    // An ok status has no message behind it, so the next byte on the socket already belongs to the
    // reply's content.
    if (status == 0) return 0;
    // Any other status is followed by a two-byte length and a text. The length cannot exceed
    // 65535, so it fits in message, and the text is printed with an explicit length because it
    // carries no terminator. Losing the connection here still returns the status already read.
    unsigned char length[2];
    char message[65536];
    if (RecvExact(s, length, 2)) {
        int n = (length[0] << 8) | length[1];
        if (n > 0 && RecvExact(s, message, n)) fprintf(stderr, "phone: %.*s\n", n, message);
    }
    return status;
}

// The command line as main parsed it, passed unchanged to each repetition.
struct Options {
    std::string address;
    std::string code;
    std::string path;
    // Written by get and read by put; the other modes ignore it.
    std::wstring local;
    // Connections or handshakes per repetition, used by the connect and handshake modes alone.
    int count;
    // Nonzero makes List also build a WIN32_FIND_DATAW for each entry, adding the cost of
    // converting names and storing records to that of parsing.
    int records;
};

// Returns 1 only if the announced size arrived and was written in full. After a break the partial
// file stays on disk and *bytes tells how far it got; a zero size skips the loop and succeeds with
// an empty file.
static int Get(const Options& o, char* buffer, uint64_t* bytes) {
    SOCKET s = OpenSession(o.address.c_str(), o.code.c_str());
    if (s == INVALID_SOCKET) return 0;
    int ok = 0;
    unsigned char numbers[16];
    // The local file is created only after the phone has accepted the request, so a refusal leaves
    // none behind. Of the 16 bytes after the status only the first 8, the size, are used, but the
    // rest must be read too or they would end up at the start of the file.
    if (SendRequest(s, ReqGet, o.path) && ReadStatus(s) == 0 && RecvExact(s, numbers, 16)) {
        uint64_t size = GetU64(numbers);
        HANDLE file = CreateFileW(o.local.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
        if (file != INVALID_HANDLE_VALUE) {
            uint64_t done = 0;
            while (done < size) {
                uint64_t left = size - done;
                // Three clock readings split a round: mark to received is network time, received
                // to the end of WriteFile is disk time. The recv is counted by hand because it
                // bypasses RecvExact, which would wait for a full chunk instead of taking what has
                // arrived.
                double mark = NowSeconds();
                int n = recv(s, buffer, left < ChunkSize ? (int)left : ChunkSize, 0);
                double received = NowSeconds();
                counters.transferSeconds += received - mark;
                counters.recvCalls++;
                if (n <= 0) break;
                DWORD written = 0;
                BOOL wrote = WriteFile(file, buffer, (DWORD)n, &written, nullptr);
                counters.fileSeconds += NowSeconds() - received;
                if (!wrote || written != (DWORD)n) break;
                done += (uint64_t)n;
            }
            CloseHandle(file);
            ok = done == size;
            *bytes = done;
        }
    }
    closesocket(s);
    return ok;
}

// Opens the file before the session, so a missing local file costs no connection. If the size
// cannot be read, s becomes INVALID_SOCKET and only the file is closed.
static int Put(const Options& o, char* buffer, uint64_t* bytes) {
    HANDLE file = CreateFileW(o.local.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return 0;
    LARGE_INTEGER size;
    int ok = 0;
    SOCKET s = GetFileSizeEx(file, &size) ? OpenSession(o.address.c_str(), o.code.c_str()) : INVALID_SOCKET;
    if (s != INVALID_SOCKET) {
        unsigned char fields[1 + 16];
        fields[0] = 1;  // overwrite
        // After the flag byte come two 8-byte numbers: the size at offset 1 and a zero at offset
        // 9, 17 bytes together.
        PutU64(fields + 1, (uint64_t)size.QuadPart);
        PutU64(fields + 9, 0);
        if (SendRequest(s, ReqPut, o.path) && SendExact(s, fields, sizeof fields) && ReadStatus(s) == 0) {
            uint64_t done = 0;
            // The size announced to the phone bounds the loop: if the file grows meanwhile the
            // surplus is not sent, and if it shrinks ReadFile yields 0 bytes and the upload counts
            // as failed.
            while (done < (uint64_t)size.QuadPart) {
                uint64_t left = (uint64_t)size.QuadPart - done;
                DWORD got = 0;
                double mark = NowSeconds();
                BOOL read = ReadFile(file, buffer, left < ChunkSize ? (DWORD)left : ChunkSize, &got, nullptr);
                double filled = NowSeconds();
                counters.fileSeconds += filled - mark;
                if (!read || got == 0) break;
                int sent = SendExact(s, buffer, (int)got);
                counters.transferSeconds += NowSeconds() - filled;
                if (!sent) break;
                done += got;
            }
            // The phone answers twice, once to accept the upload and once after the content. The
            // second status is read only when the announced size went out in full; otherwise the
            // phone would still be waiting for bytes and the read would stall.
            ok = done == (uint64_t)size.QuadPart && ReadStatus(s) == 0;
            *bytes = done;
        }
        closesocket(s);
    }
    CloseHandle(file);
    return ok;
}

// Parses complete entries from data[*at..length); returns 1 once the end
// marker has been seen, -1 on a malformed stream, 0 for "need more".
static int ParseEntries(const unsigned char* data, size_t length, size_t* at, std::vector<WIN32_FIND_DATAW>* records,
                        int keepRecords, long long* entries) {
    for (;;) {
        // *at moves only past complete entries, so an entry cut off by the end of a recv is parsed
        // again from its first byte once more data is there.
        size_t p = *at;
        if (p >= length) return 0;
        if (data[p] == 0) return 1;
        if (data[p] != 1) return -1;
        if (length - p < 3) return 0;
        size_t nameLength = ((size_t)data[p + 1] << 8) | data[p + 2];
        // An entry is 3 bytes of marker and name length, the name, then 17 bytes: a directory flag
        // and two 8-byte numbers. With the name "DCIM" that makes 3 + 4 + 17 = 24 bytes, with the
        // flag at p + 7 and the size at p + 8; the second number is skipped.
        if (length - p < 3 + nameLength + 17) return 0;
        if (keepRecords) {
            // Capacity grows in fixed steps of 256, 512, 1024 and so on, whatever growth factor
            // the library's vector uses.
            if (records->size() == records->capacity()) records->reserve(records->empty() ? 256 : records->size() * 2);
            records->emplace_back();
            WIN32_FIND_DATAW& r = records->back();
            ZeroMemory(&r, sizeof r);
            // With an explicit input length the function writes no terminator, so one place is
            // kept back and the next line sets it. A name that is empty or does not fit gives n =
            // 0 and is stored as an empty string.
            int n = MultiByteToWideChar(CP_UTF8, 0, (const char*)data + p + 3, (int)nameLength, r.cFileName, MAX_PATH - 1);
            r.cFileName[n > 0 ? n : 0] = 0;
            uint64_t size = GetU64(data + p + 4 + nameLength);
            r.dwFileAttributes = data[p + 3 + nameLength] ? FILE_ATTRIBUTE_DIRECTORY : FILE_ATTRIBUTE_NORMAL;
            r.nFileSizeHigh = (DWORD)(size >> 32);
            r.nFileSizeLow = (DWORD)size;
        }
        (*entries)++;
        *at = p + 3 + nameLength + 17;
    }
}

// Takes whatever each recv delivers and lets ParseEntries consume the complete entries, so one
// call can cover thousands of them. The time goes into neither transferSeconds nor fileSeconds,
// only into the repetition's total.
static int List(const Options& o, char* buffer, uint64_t* bytes, long long* entries) {
    SOCKET s = OpenSession(o.address.c_str(), o.code.c_str());
    if (s == INVALID_SOCKET) return 0;
    int ok = 0;
    if (SendRequest(s, ReqList, o.path) && ReadStatus(s) == 0) {
        std::vector<unsigned char> stream;
        std::vector<WIN32_FIND_DATAW> records;
        size_t at = 0;
        for (;;) {
            int n = recv(s, buffer, ChunkSize, 0);
            counters.recvCalls++;
            if (n <= 0) break;
            // The stream is kept whole and at is an offset into it, because an insert may move the
            // data and would invalidate a pointer.
            stream.insert(stream.end(), buffer, buffer + n);
            *bytes += (uint64_t)n;
            int state = ParseEntries(stream.data(), stream.size(), &at, &records, o.records, entries);
            if (state != 0) {
                ok = state == 1;
                break;
            }
        }
    }
    closesocket(s);
    return ok;
}

// The same stream read the way the listing protocol is laid out, one exact
// receive per field, to show what the read pattern itself costs.
static int ListByFields(const Options& o, uint64_t* bytes, long long* entries) {
    SOCKET s = OpenSession(o.address.c_str(), o.code.c_str());
    if (s == INVALID_SOCKET) return 0;
    int ok = 0;
    if (SendRequest(s, ReqList, o.path) && ReadStatus(s) == 0) {
        unsigned char field[65536];
        for (;;) {
            if (!RecvExact(s, field, 1)) break;
            // 0 is the end marker and means success; any other value but 1 is a malformed stream
            // and leaves ok at 0.
            if (field[0] != 1) {
                ok = field[0] == 0;
                break;
            }
            if (!RecvExact(s, field, 2)) break;
            int n = (field[0] << 8) | field[1];
            if ((n > 0 && !RecvExact(s, field, n)) || !RecvExact(s, field, 1) || !RecvExact(s, field, 8) ||
                !RecvExact(s, field, 8))
                break;
            *bytes += 20 + (uint64_t)n;
            (*entries)++;
        }
    }
    closesocket(s);
    return ok;
}

// Measures the bare TCP connection: the greeting is not read.
static int ConnectOnly(const Options& o, int port) {
    SOCKET s = ConnectTo(o.address.c_str(), port);
    if (s == INVALID_SOCKET) return 0;
    closesocket(s);
    return 1;
}

// Measures a full OpenSession and hangs up without a request; the caller picks the split times out
// of phases.
static int HandshakeOnly(const Options& o) {
    SOCKET s = OpenSession(o.address.c_str(), o.code.c_str());
    if (s == INVALID_SOCKET) return 0;
    closesocket(s);
    return 1;
}

int main(void) {
    RequireInsideBench("vtbench-ref");
    std::vector<std::wstring> args = ReadArguments();
    std::wstring mode = OptionText(args, L"mode", L"");
    int reps = (int)OptionNumber(args, L"reps", 1);
    Options o;
    o.address = Narrow(OptionText(args, L"address", L"127.0.0.1"));
    o.code = Narrow(OptionText(args, L"code", L""));
    o.path = Narrow(OptionText(args, L"path", L"/"));
    o.local = OptionText(args, L"local", L"");
    o.count = (int)OptionNumber(args, L"count", 1000);
    o.records = (int)OptionNumber(args, L"records", 0);
    // Used by connect mode alone; OpenSession connects to PhonePort.
    int port = (int)OptionNumber(args, L"port", PhonePort);
    std::wstring random = OptionText(args, L"random", L"percall");
    // Must be set before the first OpenSession, which draws its nonce from this source. An unknown
    // word falls back to RandomPerCall.
    randomSource = random == L"kept"        ? RandomKept
                   : random == L"rtl"       ? RandomRtl
                   : random == L"preferred" ? RandomPreferred
                                            : RandomPerCall;
    // The plug-in imports crypt32, and with it loaded the CryptoAPI provider is
    // much cheaper to acquire under Wine; the references run under the same
    // condition.
    LoadLibraryW(L"crypt32.dll");
    std::wstring stored = OptionText(args, L"stored", L"");  // the phone's copy of an upload, removed before each run
    WSADATA data;
    if (WSAStartup(0x0202, &data) != 0) return 2;
    // One buffer serves all repetitions, so its allocation stays outside the timed part.
    char* buffer = (char*)HeapAlloc(GetProcessHeap(), 0, ChunkSize);
    if (!buffer) return 2;
    // Memory figures before the first repetition, for comparison with those printed after each
    // one.
    ResultLine baseline;
    ResultText(&baseline, "mode", "baseline");
    ResultMemory(&baseline, "mem", ReadMemoryFigures());
    ResultPrint(&baseline);
    int failures = 0;
    for (int rep = 0; rep < reps; rep++) {
        ZeroMemory(&counters, sizeof counters);
        ResultLine line;
        ResultText(&line, "mode", Narrow(mode).c_str());
        ResultInteger(&line, "rep", rep);
        uint64_t bytes = 0;
        long long entries = 0;
        std::vector<double> ops;
        std::vector<double> phaseLists[4];
        // Stays 0 for an unknown mode, which is then reported as a failed repetition.
        int ok = 0;
        // Both deletions come before the clock starts, so that each run creates its file anew and
        // the removal is not timed.
        if (mode == L"get") DeleteFileW(o.local.c_str());
        if (!stored.empty()) DeleteFileW(stored.c_str());
        double start = NowSeconds();
        if (mode == L"get") ok = Get(o, buffer, &bytes);
        else if (mode == L"put") ok = Put(o, buffer, &bytes);
        else if (mode == L"list") ok = List(o, buffer, &bytes, &entries);
        else if (mode == L"listfields") ok = ListByFields(o, &bytes, &entries);
        else if (mode == L"connect" || mode == L"handshake") {
            ok = 1;
            // Reserved up front so that push_back does not reallocate between measurements.
            ops.reserve((size_t)o.count);
            for (int i = 0; i < o.count; i++) {
                double t = NowSeconds();
                int done = mode == L"connect" ? ConnectOnly(o, port) : HandshakeOnly(o);
                ops.push_back(NowSeconds() - t);
                // One failure marks the whole repetition as failed, but the loop goes on and still
                // times the remaining operations.
                if (!done) ok = 0;
                // Copied at once because the next handshake overwrites phases.
                if (mode == L"handshake") {
                    phaseLists[0].push_back(phases.connect);
                    phaseLists[1].push_back(phases.greeting);
                    phaseLists[2].push_back(phases.random);
                    phaseLists[3].push_back(phases.proofs);
                }
            }
        }
        double seconds = NowSeconds() - start;
        ResultInteger(&line, "ok", ok);
        ResultNumber(&line, "seconds", seconds);
        ResultInteger(&line, "bytes", (long long)bytes);
        ResultInteger(&line, "records", entries);
        ResultInteger(&line, "recv_calls", (long long)counters.recvCalls);
        ResultInteger(&line, "send_calls", (long long)counters.sendCalls);
        ResultNumber(&line, "transfer_seconds", counters.transferSeconds);
        ResultNumber(&line, "file_seconds", counters.fileSeconds);
        if (!ops.empty()) ResultList(&line, "ops", ops);
        if (!phaseLists[0].empty()) {
            ResultList(&line, "phase_connect", phaseLists[0]);
            ResultList(&line, "phase_greeting", phaseLists[1]);
            ResultList(&line, "phase_random", phaseLists[2]);
            ResultList(&line, "phase_proofs", phaseLists[3]);
        }
        ResultMemory(&line, "mem", ReadMemoryFigures());
        ResultPrint(&line);
        if (!ok) failures++;
    }
    if (!stored.empty()) DeleteFileW(stored.c_str());
    HeapFree(GetProcessHeap(), 0, buffer);
    WSACleanup();
    // 0 if all repetitions succeeded, 1 if at least one failed; a failed setup has already
    // returned 2.
    return failures == 0 ? 0 : 1;
}
