// The test phone's files: the phone app's answers to every request, served
// from folders and files held in memory, with the misbehaviour markers of
// test_phone.h.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <iterator>

#include "test_phone_internal.h"

// Answers one request per connection from a map of file contents and a set of folder paths held in
// the phone. ServePhoneFiles reads the code and path that open a request and passes them to the
// function for that code, which normalises the path, reads any further fields and sends the reply.
// Paths go through Normal before they serve as keys, so Parent and LastComponent can simply split
// at the last slash. The containers are touched only under the phone's lock, and the replies are
// sent after it is released. Markers in the last component decide where a reply breaks off, and
// EndEarly then ends the connection.
static std::string Parent(const std::string& path) {
    size_t slash = path.rfind('/');
    if (slash == std::string::npos || slash == 0) return "/";
    return path.substr(0, slash);
}

// The root "/" gives an empty string, which no marker matches.
static std::string LastComponent(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// "/a/b/" and "/a//b" name the same folder as "/a/b".
static std::string Normal(const std::string& path) {
    std::string out;
    for (char c : path) {
        // Drops a slash only after another kept slash: "/a//b/" becomes "/a/b/" here, and the loop
        // below takes the last slash off.
        if (c == '/' && !out.empty() && out.back() == '/') continue;
        out += c;
    }
    while (out.size() > 1 && out.back() == '/') out.pop_back();
    // "a/b" becomes "/a/b" and an empty path becomes "/", so every key starts with a slash.
    if (out.empty() || out[0] != '/') out = "/" + out;
    return out;
}

// compare stops at the end of a text shorter than start and reports a difference, so "lo" does not
// match "lost-".
static int StartsWith(const std::string& text, const char* start) { return text.compare(0, strlen(start), start) == 0; }

// Only the last component counts: "/lost-x/a.jpg" is an ordinary file, while "/lost-x" itself is
// marked.
static int Marked(const std::string& path, const char* marker) { return StartsWith(LastComponent(path), marker); }

// Ends a connection after a misbehaviour marker: orderly, reset or stalled.
static void EndEarly(PhoneConnection* c, const std::string& path) {
    if (Marked(path, "reset-")) {
        TestPhoneReset(c->s);
    } else if (Marked(path, "stall-") || Marked(path, "halt-")) {
        TestPhoneStall(c->s);
    } else {
        // Closes only the sending side, so the client gets everything sent so far and then the end
        // of the stream.
        shutdown(c->s, SD_SEND);
    }
}

// Appends to out and sends nothing itself. An entry is 20 bytes plus the name: marker 1, two
// length bytes, the name, a folder flag, then size and time of eight bytes each, high byte first.
static int SendEntry(std::string* out, const std::string& name, int folder, uint64_t size) {
    out->push_back(1);
    out->push_back((char)(name.size() >> 8));
    out->push_back((char)(name.size() & 0xFF));
    out->append(name);
    out->push_back(folder ? 1 : 0);
    for (int i = 0; i < 8; i++) out->push_back((char)(size >> (56 - 8 * i)));
    for (int i = 0; i < 8; i++) out->push_back((char)(TestPhoneFileTime >> (56 - 8 * i)));
    return 1;
}

// Takes names and sizes under the lock and sends them after releasing it, so a client that reads
// slowly does not hold up the other connections.
static void ServeList(PhoneConnection* c, const std::string& rawPath) {
    TestPhone* phone = c->phone;
    std::string path = Normal(rawPath);
    if (Marked(path, "hush-")) {
        TestPhoneStall(c->s);
        return;
    }
    std::string last = LastComponent(path);
    std::vector<std::pair<std::string, uint64_t> > files;
    std::vector<std::string> folders;
    int exists = 0;
    long generated = -1;
    // The number follows the four characters of "big-"; without digits atol gives 0, an empty
    // list. That is why -1, not 0, stands for a folder that is not generated.
    if (StartsWith(last, "big-")) {
        generated = atol(last.c_str() + 4);
        exists = 1;
    } else {
        EnterCriticalSection(&phone->lock);
        // The root exists even when nothing has been added to the phone.
        exists = path == "/" || phone->folders.count(path) > 0;
        for (const auto& f : phone->files) {
            // Comparing the parent picks direct children only: "/a/b/c.jpg" shows up in "/a/b" but
            // not in "/a".
            if (Parent(f.first) == path) files.push_back(std::make_pair(LastComponent(f.first), f.second.size()));
        }
        for (const std::string& f : phone->folders) {
            // The root is its own Parent, so without this test it would be listed inside itself
            // under an empty name.
            if (f != "/" && Parent(f) == path) folders.push_back(LastComponent(f));
        }
        LeaveCriticalSection(&phone->lock);
    }
    if (!exists) {
        TestPhoneSendStatus(c->s, 1, "no such folder: " + path);
        return;
    }
    if (!TestPhoneSendByte(c->s, 0)) return;
    int early = Marked(path, "lost-") || Marked(path, "reset-") || Marked(path, "stall-") || Marked(path, "halt-");
    std::string out;
    if (generated >= 0) {
        long stopAt = early ? generated / 2 : generated;
        char name[64];
        for (long i = 0; i < stopAt; i++) {
            snprintf(name, sizeof name, "entry_%06ld.dat", i);
            SendEntry(&out, name, 0, (uint64_t)i);
            // Sends in batches to keep the buffer small. A name such as "entry_000000.dat" makes a
            // 36-byte entry, so a batch goes out after 1667 entries, at 60012 bytes.
            if (out.size() > 60000) {
                if (!TestPhoneSendAll(c->s, out.data(), (int)out.size())) return;
                out.clear();
            }
        }
    } else {
        size_t total = folders.size() + files.size(), sent = 0;
        for (const std::string& f : folders) {
            // The count runs on through both loops, folders first. With 3 folders and 2 files the
            // limit is 5 / 2 = 2: two folders go out, the third ends this loop, and the file loop
            // stops at once.
            if (early && sent++ >= total / 2) break;
            SendEntry(&out, f, 1, 0);
        }
        for (const auto& f : files) {
            if (early && sent++ >= total / 2) break;
            SendEntry(&out, f.first, 0, f.second);
        }
    }
    // An entry cut off inside its name: marker, a length of 16, 4 bytes.
    if (Marked(path, "halt-")) out += std::string("\x01\x00\x10" "part", 7);
    if (!TestPhoneSendAll(c->s, out.data(), (int)out.size())) return;
    if (early) {
        EndEarly(c, path);
        return;
    }
    // A 0 where the next entry's marker would stand ends the list.
    TestPhoneSendByte(c->s, 0);
}

// Works on a copy that TestPhoneReadFile makes under the lock, so a delete or upload during the
// transfer does not change what is sent.
static void ServeGet(PhoneConnection* c, const std::string& rawPath) {
    std::string path = Normal(rawPath);
    std::string content;
    if (!TestPhoneReadFile(c->phone, path, &content)) {
        TestPhoneSendStatus(c->s, 1, "no such file: " + path);
        return;
    }
    // The full size is announced even when only half will follow, so the client can tell that the
    // content was cut short.
    if (!TestPhoneSendByte(c->s, 0) || !TestPhoneSendU64(c->s, content.size()) || !TestPhoneSendU64(c->s, TestPhoneFileTime)) {
        return;
    }
    int early = Marked(path, "lost-") || Marked(path, "reset-") || Marked(path, "stall-");
    size_t end = early ? content.size() / 2 : content.size();
    // Pieces of at most 1 MiB also keep the count within the int that TestPhoneSendAll takes.
    size_t piece = Marked(path, "slow-") ? 65536 : 1 << 20;
    for (size_t pos = 0; pos < end; pos += piece) {
        size_t n = end - pos < piece ? end - pos : piece;
        if (!TestPhoneSendAll(c->s, content.data() + pos, (int)n)) return;
        if (Marked(path, "slow-")) Sleep(30);
    }
    if (early) EndEarly(c, path);
}

// The client gets two status bytes: the first lets it send the content, the second confirms that
// the file is stored.
static void ServePut(PhoneConnection* c, const std::string& rawPath) {
    std::string path = Normal(rawPath);
    unsigned char overwrite;
    uint64_t size, time;
    if (!TestPhoneRecvByte(c->s, &overwrite) || !TestPhoneRecvU64(c->s, &size) || !TestPhoneRecvU64(c->s, &time)) return;
    // A folder of that name counts as existing too.
    if (!overwrite && TestPhoneHas(c->phone, path)) {
        TestPhoneSendStatus(c->s, 2, "exists: " + path);
        return;
    }
    if (!TestPhoneSendByte(c->s, 0)) return;
    int early = Marked(path, "lost-") || Marked(path, "reset-") || Marked(path, "stall-");
    uint64_t wanted = early ? size / 2 : size;
    std::string content;
    // A client may announce any size; room grows with what arrives.
    content.reserve(wanted < (16u << 20) ? (size_t)wanted : (16u << 20));
    if (size > (1ULL << 32)) printf("  test phone: an upload of %llu bytes announced for %s\n", (unsigned long long)size, path.c_str());
    std::vector<char> buffer(1 << 16);
    int slow = Marked(path, "slow-");
    while (content.size() < wanted) {
        uint64_t left = wanted - content.size();
        // Asks for no more than is left, so nothing past the announced size is consumed. Calling
        // recv directly also keeps the content out of the connection's request record, which
        // TestPhoneRecvAll would fill.
        int n = recv(c->s, buffer.data(), left < buffer.size() ? (int)left : (int)buffer.size(), 0);
        // A client that closes or times out midway leaves no partial file, since storing happens
        // only after the loop.
        if (n <= 0) return;
        content.append(buffer.data(), (size_t)n);
        if (slow) Sleep(30);
    }
    if (early) {
        EndEarly(c, path);
        return;
    }
    if (Marked(path, "hush-")) {
        TestPhoneStall(c->s);
        return;
    }
    // Stored before the final status, so a client that has seen the 0 finds the file with its next
    // request.
    TestPhoneAddFile(c->phone, path, content);
    TestPhoneSendByte(c->s, 0);
}

// Code 4 deletes, code 5 makes a folder. The markers are handled before the lock is taken, so a
// marked request changes nothing.
static void ServeSimple(PhoneConnection* c, int code, const std::string& rawPath) {
    TestPhone* phone = c->phone;
    std::string path = Normal(rawPath);
    if (Marked(path, "reset-")) {
        TestPhoneReset(c->s);
        return;
    }
    if (Marked(path, "hush-")) {
        TestPhoneStall(c->s);
        return;
    }
    int status = 0;
    EnterCriticalSection(&phone->lock);
    if (code == 4) {
        int found = phone->files.erase(path) > 0;
        if (phone->folders.count(path)) {
            found = 1;
            // The closing slash limits the match to what lies inside: deleting "/a" removes "/a/x"
            // but leaves "/ab/x".
            std::string prefix = path + "/";
            for (auto it = phone->files.begin(); it != phone->files.end();) {
                // erase returns the following iterator, so the loop header must not advance as
                // well.
                it = StartsWith(it->first, prefix.c_str()) ? phone->files.erase(it) : std::next(it);
            }
            for (auto it = phone->folders.begin(); it != phone->folders.end();) {
                it = (*it == path || StartsWith(*it, prefix.c_str())) ? phone->folders.erase(it) : std::next(it);
            }
        }
        status = found ? 0 : 1;
    } else {
        if (phone->folders.count(path) || phone->files.count(path)) {
            status = 2;
        } else {
            phone->folders.insert(path);
        }
    }
    LeaveCriticalSection(&phone->lock);
    TestPhoneSendStatus(c->s, status, status == 1 ? "not found" : status == 2 ? "exists" : "");
}

static void ServeMoveOrCopy(PhoneConnection* c, int code, const std::string& rawFrom) {
    std::string to;
    unsigned char overwrite;
    if (!TestPhoneRecvString(c->s, &to) || !TestPhoneRecvByte(c->s, &overwrite)) return;
    TestPhone* phone = c->phone;
    std::string from = Normal(rawFrom);
    to = Normal(to);
    if (Marked(from, "reset-")) {
        TestPhoneReset(c->s);
        return;
    }
    int status = 0;
    EnterCriticalSection(&phone->lock);
    auto source = phone->files.find(from);
    // Only files can be moved or copied; a folder as the source gives status 1.
    if (source == phone->files.end()) {
        status = 1;
    } else if (!overwrite && (phone->files.count(to) || phone->folders.count(to))) {
        status = 2;
    } else {
        // Copied first because the erase below invalidates source. This also lets a move onto the
        // same path put the file back.
        std::string content = source->second;
        if (code == 6) phone->files.erase(source);
        phone->files[to] = content;
    }
    LeaveCriticalSection(&phone->lock);
    TestPhoneSendStatus(c->s, status, status == 1 ? "not found" : status == 2 ? "exists" : "");
}

void ServePhoneFiles(PhoneConnection* c) {
    TestPhone* phone = c->phone;
    unsigned char code;
    std::string path;
    if (!TestPhoneRecvByte(c->s, &code) || !TestPhoneRecvString(c->s, &path)) return;
    // The figures have room for codes 0 to 7; a larger code from the client would write past them.
    if (code < 8) CountPhoneFigure(phone, &phone->figures.requests[code], 1);
    // Checked before the code, so the refusal goes out with any further fields of the request
    // unread.
    if (Marked(Normal(path), "err-")) {
        TestPhoneSendStatus(c->s, 9, "refused on purpose: " + path);
    } else if (code == 1) {
        ServeList(c, path);
    } else if (code == 2) {
        ServeGet(c, path);
    } else if (code == 3) {
        ServePut(c, path);
    } else if (code == 4 || code == 5) {
        ServeSimple(c, code, path);
    } else if (code == 6 || code == 7) {
        ServeMoveOrCopy(c, code, path);
    }
}

void TestPhoneAddFolder(TestPhone* phone, const std::string& path) {
    EnterCriticalSection(&phone->lock);
    std::string p = Normal(path);
    // "/a/b/c" adds "/a/b/c", "/a/b" and "/a". Parent ends at "/", which stops the loop and is not
    // stored.
    while (p != "/") {
        phone->folders.insert(p);
        p = Parent(p);
    }
    LeaveCriticalSection(&phone->lock);
}

// Replaces the content of an existing file. The lock is released between the two steps, so a list
// at that moment may show the new folder still without the file.
void TestPhoneAddFile(TestPhone* phone, const std::string& path, const std::string& content) {
    TestPhoneAddFolder(phone, Parent(Normal(path)));
    EnterCriticalSection(&phone->lock);
    phone->files[Normal(path)] = content;
    LeaveCriticalSection(&phone->lock);
}

int TestPhoneReadFile(TestPhone* phone, const std::string& path, std::string* content) {
    EnterCriticalSection(&phone->lock);
    auto it = phone->files.find(Normal(path));
    int found = it != phone->files.end();
    // Left untouched when the file is missing.
    if (found) *content = it->second;
    LeaveCriticalSection(&phone->lock);
    return found;
}

int TestPhoneHas(TestPhone* phone, const std::string& path) {
    EnterCriticalSection(&phone->lock);
    std::string p = Normal(path);
    int found = phone->files.count(p) > 0 || phone->folders.count(p) > 0;
    LeaveCriticalSection(&phone->lock);
    return found;
}
