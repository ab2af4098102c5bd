/*
 * Converts paths, names and times between the forms of the host, the wire and the listing, so that
 * the oracle can work out its expected results. Text from the phone goes through DecodeUtf8, with
 * stricter checks around it where a name is shown or listed. The functions share no mutable state
 * and need no call order.
 */
#include "hostile_rules.h"

#include <windows.h>
#include <wchar.h>
#include <vector>

#include "test_helpers.h"

// Counts the places where a component starts, so doubled or trailing backslashes add nothing:
// \Phone\dir\file gives 3, the least depth at which ExpectPut lets an upload start.
int HostPathDepth(const std::wstring& hostPath) {
    int depth = 0;
    for (size_t i = 0; i < hostPath.size(); i++) {
        if (hostPath[i] != L'\\' && (i == 0 || hostPath[i - 1] == L'\\')) depth++;
    }
    return depth;
}

// Drops the first component, which names the phone, and keeps the rest: \Phone\a\b becomes /a/b,
// and \Phone alone becomes the root /.
std::string PhonePathOf(const std::wstring& hostPath) {
    size_t start = 0;
    while (start < hostPath.size() && hostPath[start] == L'\\') start++;
    size_t end = hostPath.find(L'\\', start);
    std::wstring rest = end == std::wstring::npos ? L"\\" : hostPath.substr(end);
    for (size_t i = 0; i < rest.size(); i++) {
        if (rest[i] == L'\\') rest[i] = L'/';
    }
    return Narrow(rest.c_str());
}

std::wstring DecodeUtf8(const std::string& bytes, int units) {
    // Decoded whole with its length given, then measured: Wine swallows the
    // terminator after a cut multi-byte sequence when the length is -1, and
    // cuts a surrogate pair at the end of a buffer that is too short.
    std::string text = bytes.substr(0, bytes.find('\0'));
    if (text.empty()) return L"";
    std::vector<WCHAR> out(text.size() + 1, 0);
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), out.data(), (int)text.size());
    // Text longer than the limit gives an empty string, not a shortened one; callers then treat it
    // like an empty name.
    if (n <= 0 || n > units) return L"";
    return std::wstring(out.data(), (size_t)n);
}

std::wstring SanitizedPhoneName(const std::string& bytes) {
    std::wstring name = DecodeUtf8(bytes, 63);
    if (name.empty()) return L"phone";
    for (size_t i = 0; i < name.size(); i++) {
        WCHAR c = name[i];
        if (c < 32 || wcschr(L"\\/:*?\"<>|[]=", c) != NULL) name[i] = L'_';
    }
    return name;
}

// Well-formed UTF-8 by the table of byte ranges in the Unicode standard
// (chapter 3, table 3-7), one row per kind of sequence.
static int IsWellFormedUtf8(const std::string& bytes) {
    struct Row {
        unsigned char low[4], high[4];
        int length;
    };
    static const Row rows[] = {
        {{0x00}, {0x7F}, 1},
        {{0xC2, 0x80}, {0xDF, 0xBF}, 2},
        {{0xE0, 0xA0, 0x80}, {0xE0, 0xBF, 0xBF}, 3},
        {{0xE1, 0x80, 0x80}, {0xEC, 0xBF, 0xBF}, 3},
        {{0xED, 0x80, 0x80}, {0xED, 0x9F, 0xBF}, 3},
        {{0xEE, 0x80, 0x80}, {0xEF, 0xBF, 0xBF}, 3},
        {{0xF0, 0x90, 0x80, 0x80}, {0xF0, 0xBF, 0xBF, 0xBF}, 4},
        {{0xF1, 0x80, 0x80, 0x80}, {0xF3, 0xBF, 0xBF, 0xBF}, 4},
        {{0xF4, 0x80, 0x80, 0x80}, {0xF4, 0x8F, 0xBF, 0xBF}, 4},
    };
    size_t at = 0;
    while (at < bytes.size()) {
        int matched = 0;
        for (const Row& row : rows) {
            // A row too long for the remaining bytes is skipped, not refused, because a shorter
            // row may still match; this also keeps the reads below inside the string.
            if (at + row.length > bytes.size()) continue;
            int inside = 1;
            for (int i = 0; i < row.length && inside; i++) {
                unsigned char b = (unsigned char)bytes[at + i];
                inside = b >= row.low[i] && b <= row.high[i];
            }
            if (inside) {
                at += row.length;
                matched = 1;
                break;
            }
        }
        if (!matched) return 0;
    }
    return 1;
}

// Returns 0 for an entry that the listing must leave out, and writes the name only on success.
int ListedEntryName(const std::string& bytes, std::wstring* name) {
    if (bytes.empty() || bytes.find('\0') != std::string::npos || !IsWellFormedUtf8(bytes)) return 0;
    std::wstring n = DecodeUtf8(bytes, 259);
    if (n.empty() || n == L"." || n == L"..") return 0;
    for (wchar_t c : n) {
        if (c < 32 || wcschr(L"/\\<>:\"|?*", c) != NULL) return 0;
    }
    if (n.back() == L'.' || n.back() == L' ') return 0;
    // Device names count even with an extension or spaces before it: "con .txt" is reduced to
    // "con" and refused, while "console.txt" passes because the lengths differ.
    std::wstring base = n.substr(0, n.find(L'.'));
    while (!base.empty() && base.back() == L' ') base.pop_back();
    static const wchar_t* const devices[] = {
        L"CON",  L"PRN",  L"AUX",  L"NUL",  L"COM1", L"COM2", L"COM3", L"COM4", L"COM5", L"COM6",
        L"COM7", L"COM8", L"COM9", L"LPT1", L"LPT2", L"LPT3", L"LPT4", L"LPT5", L"LPT6", L"LPT7",
        L"LPT8", L"LPT9",
    };
    for (const wchar_t* device : devices) {
        if (base.size() == wcslen(device) && _wcsnicmp(base.c_str(), device, base.size()) == 0) return 0;
    }
    *name = n;
    return 1;
}

// 1970-01-01 in 100-nanosecond steps since 1601-01-01.
static const uint64_t UnixEpochIn1601Steps = 116444736000000000ULL;

uint64_t FindRecordTime(uint64_t wireMs) {
    static const uint64_t NoTime = 0xFFFFFFFFFFFFFFFEULL;
    return wireMs == 0 ? NoTime : wireMs * 10000ULL + UnixEpochIn1601Steps;
}

// The guard keeps the unsigned subtraction from wrapping for times before 1970, which become 0.
// Parts of a millisecond are dropped: 12345 steps after the epoch give 1.
uint64_t WireTimeOf(uint64_t fileTime) {
    if (fileTime < UnixEpochIn1601Steps) return 0;
    return (fileTime - UnixEpochIn1601Steps) / 10000ULL;
}
