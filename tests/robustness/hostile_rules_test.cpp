// The oracle's rules (hostile_rules.h) against answers worked out by hand: a
// wrong rule would let the hostile cases agree with a wrong plug-in.
#include <stdio.h>

#include "hostile_rules.h"
#include "vtest.h"

// Prints a text as UTF-16 units in hexadecimal, so that surrogates, control characters and U+FFFD
// stay readable in a failure message. Each unit brings its own leading space, which is why the
// callers' formats have none before the %s. Units past the 24th are replaced by " ...".
static std::string Units(const std::wstring& text) {
    std::string out;
    char unit[8];
    for (size_t i = 0; i < text.size() && i < 24; i++) {
        snprintf(unit, sizeof unit, " %04x", (unsigned)text[i]);
        out += unit;
    }
    if (text.size() > 24) out += " ...";
    return out;
}

TEST(the_depth_rule_has_known_answers) {
    struct Case {
        const wchar_t* path;
        int depth;
    };
    // Neighbouring backslashes separate only once, and leading or trailing ones add nothing:
    // "\Phone A\\DCIM\" has depth 2. The parts "." and ".." count like other components, so
    // "\P\.\..\x" has depth 4.
    const Case cases[] = {
        {L"", 0},
        {L"\\", 0},
        {L"\\\\\\", 0},
        {L"\\Phone A", 1},
        {L"\\Phone A\\", 1},
        {L"Phone A", 1},
        {L"\\Phone A\\DCIM", 2},
        {L"Phone A\\DCIM", 2},
        {L"\\Phone A\\\\DCIM\\", 2},
        {L"\\Phone A\\DCIM\\a.jpg", 3},
        {L"\\P\\.\\..\\x", 4},
    };
    for (const Case& c : cases) {
        int depth = HostPathDepth(c.path);
        if (depth != c.depth) printf("  [%ls]: depth %d, expected %d\n", c.path, depth, c.depth);
        CHECK_EQ(depth, c.depth);
    }
}

TEST(the_phone_path_rule_has_known_answers) {
    struct Case {
        std::wstring hostPath;
        std::string phonePath;
    };
    std::string cjk;
    // 2046 characters of three bytes each; with the leading slash the expected path has 2047
    // characters in 6139 bytes, so a limit applied to bytes instead of characters would show here.
    for (int i = 0; i < 2046; i++) cjk += "\xe4\xb8\xad";
    // Only the backslashes before the first component are dropped. Later ones are turned into
    // slashes one for one, so a doubled one stays doubled ("/DCIM//x") and a trailing one stays
    // ("/DCIM/").
    const Case cases[] = {
        {L"\\Phone A\\DCIM\\Camera\\a.jpg", "/DCIM/Camera/a.jpg"},
        {L"\\Phone A", "/"},
        {L"\\Phone A\\", "/"},
        {L"\\\\Phone A\\DCIM", "/DCIM"},
        {L"Phone A\\DCIM", "/DCIM"},
        {L"\\Phone A\\DCIM\\", "/DCIM/"},
        {L"\\Phone A\\DCIM\\\\x", "/DCIM//x"},
        {L"\\" + std::wstring(70, L'p') + L"\\DCIM", "/DCIM"},
        {L"\\P\\Fotos \u00fc\\\u4e2d\u6587 \u2713.txt", "/Fotos \xc3\xbc/\xe4\xb8\xad\xe6\x96\x87 \xe2\x9c\x93.txt"},
        // The longest rest, 2047 characters outside the basic Latin range.
        {L"\\P\\" + std::wstring(2046, L'\u4e2d'), "/" + cjk},
    };
    for (const Case& c : cases) {
        std::string path = PhonePathOf(c.hostPath);
        if (path != c.phonePath) {
            // The precisions keep the 2047-character case from flooding the output; the byte
            // counts still show a difference in length beyond the printed part.
            printf("  [%.60ls]: %u bytes \"%.60s\", expected %u bytes\n", c.hostPath.c_str(), (unsigned)path.size(),
                   path.c_str(), (unsigned)c.phonePath.size());
        }
        CHECK(path == c.phonePath);
    }
}

TEST(the_decoded_text_rule_has_known_answers) {
    struct Case {
        std::string bytes;
        int units;
        std::wstring text;
    };
    // The units do not include the terminator: "abc" fits into 3, while "abcd" in 3 gives the
    // empty text, not "abc". The case with a zero byte passes its length of 5, because a plain
    // literal would end at that byte and test nothing.
    const Case cases[] = {
        {"", 10, L""},
        {"abc", 3, L"abc"},
        {"abcd", 3, L""},
        {std::string("ab\0cd", 5), 10, L"ab"},
        {"\xc3\xa9", 1, L"\u00e9"},
        {"\xf0\x9f\x98\x80", 2, L"\xD83D\xDE00"},
        {"\xf0\x9f\x98\x80", 1, L""},  // a surrogate pair is never cut
        {"ab\xe2\x82", 10, L"ab\xfffd"},
        {std::string(399, 'M'), 399, std::wstring(399, L'M')},
    };
    for (const Case& c : cases) {
        std::wstring text = DecodeUtf8(c.bytes, c.units);
        if (text != c.text) printf("  [%s] in %d units:%s\n", c.bytes.c_str(), c.units, Units(text).c_str());
        CHECK(text == c.text);
    }
}

TEST(the_sanitised_name_rule_has_known_answers) {
    struct Case {
        std::string bytes;
        std::wstring name;
    };
    // The limit of 63 counts UTF-16 units: 61 letters and a surrogate pair make 63 and are kept,
    // 62 letters and the pair make 64, and the whole name becomes "phone". A lone tab becomes "_",
    // which is not empty, so it does not fall back.
    const Case cases[] = {
        {"a:b", L"a_b"},
        {"[Office]", L"_Office_"},
        {"key=value", L"key_value"},
        {"\t", L"_"},
        {"", L"phone"},
        {"Ph[one]: a=b/c\\d*e?\"f<g>h|i", L"Ph_one__ a_b_c_d_e__f_g_h_i"},
        {"Caf\xc3\xa9 \xe2\x9c\x93", L"Caf\u00e9 \u2713"},
        {std::string("ab\0cd", 5), L"ab"},
        {"x\xc3", L"x\xfffd"},
        {std::string(63, 'a'), std::wstring(63, L'a')},
        {std::string(64, 'n'), L"phone"},
        {std::string(61, 'a') + "\xf0\x9f\x98\x80", std::wstring(61, L'a') + L"\xD83D\xDE00"},
        {std::string(62, 'a') + "\xf0\x9f\x98\x80", L"phone"},
    };
    for (const Case& c : cases) {
        std::wstring name = SanitizedPhoneName(c.bytes);
        if (name != c.name) printf("  [%s]:%s\n", c.bytes.c_str(), Units(name).c_str());
        CHECK(name == c.name);
    }
}

TEST(the_entry_name_oracle_knows_the_rule) {
    struct Case {
        std::string bytes;
        const wchar_t* listedAs;  // NULL: skipped
    };
    // Near misses stand on both sides of the rule. "nulx", "com10" and "console" only begin like
    // device names and are listed; "lpt3.doc" is one before its dot and is skipped. C1 BF is an
    // overlong form, ED B0 80 a surrogate, F4 90 80 80 is U+110000, one past the last code point,
    // and 260 letters are one unit too many.
    const Case cases[] = {
        {"file_1.txt", L"file_1.txt"}, {"\xc3\xa9t\xc3\xa9", L"\u00e9t\u00e9"}, {"\xf0\x9f\x98\x80", L"\xD83D\xDE00"},
        {"nulx", L"nulx"},             {"com10", L"com10"},           {"console", L"console"},
        {"a\xff", NULL},               {"\xe2\x82", NULL},             {"\xed\xb0\x80", NULL},
        {"\xc1\xbf", NULL},            {"\xf4\x90\x80\x80", NULL},     {std::string("a\0b", 3), NULL},
        {"a:b", NULL},                 {"x.", NULL},                  {"x ", NULL},
        {"NUL", NULL},                 {"lpt3.doc", NULL},            {"...", NULL},
        {"a\\b", NULL},               {"", NULL},                    {std::string(260, 'w'), NULL},
    };
    for (const Case& c : cases) {
        std::wstring name;
        int listed = ListedEntryName(c.bytes, &name);
        // For a skipped entry only the return value counts; what the rule left in name is not
        // looked at.
        int ok = c.listedAs == NULL ? !listed : listed && name == c.listedAs;
        if (!ok) printf("  [%s]: listed %d\n", c.bytes.c_str(), listed);
        CHECK(ok);
    }
}

TEST(the_time_rules_have_known_answers) {
    struct Case {
        uint64_t from;
        uint64_t to;
    };
    // Wire milliseconds to the find record's 100-nanosecond steps since 1601.
    const Case toFindRecord[] = {
        {0, 0xFFFFFFFFFFFFFFFEULL},
        {1, 116444736000010000ULL},
        {1500000000000ULL, 131444736000000000ULL},
        {0xFFFFFFFFFFFFFFFFULL, 116444735999990000ULL},  // wraps in 64 bits
    };
    // For 1500000000000 ms the sum is 15000000000000000 + 116444736000000000 steps. The largest
    // wire time times 10000 wraps to -10000, which lands one millisecond before 1970.
    for (const Case& c : toFindRecord) CHECK_EQ(FindRecordTime(c.from), c.to);
    // A file time to wire milliseconds: whole ones, 0 before 1970.
    const Case toWire[] = {
        {0, 0},
        {116444735999999999ULL, 0},
        {116444736000000000ULL, 0},
        {116444736000009999ULL, 0},
        {116444736000010000ULL, 1},
        {131444736000005000ULL, 1500000000000ULL},
    };
    // One step before 1970 has to give 0, where a bare unsigned subtraction would wrap to a huge
    // time. Part milliseconds are dropped, not rounded: 9999 steps give 0, 10000 give 1, and the
    // 5000 extra steps of the last case vanish.
    for (const Case& c : toWire) CHECK_EQ(WireTimeOf(c.from), c.to);
}
