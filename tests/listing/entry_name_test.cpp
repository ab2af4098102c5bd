// Entry names of a phone listing: which are listed, and as what.
#include "vtest.h"

#include "listing/entry_name.h"

#include <string>

// Runs each row through DecodeEntryName and accepts only two outcomes: the exact UTF-16 name, or a
// skip. A name that is listed with replaced or dropped characters fails.
TEST(EntryNamesAreListedExactlyOrSkipped) {
    struct Case {
        const char* label;
        // Given with its length, not as a C string, so that the row with a zero byte inside passes
        // all 7 bytes.
        std::string bytes;
        const wchar_t* listedAs;  // NULL: skipped
    };
    // Literals are split after some hex escapes because a following "b" would be read as another
    // hex digit. Four-byte sequences become surrogate pairs: F0 9F 98 80 is U+1F600, and 0xF600
    // above 0x10000 splits into D83D and DE00.
    const Case cases[] = {
        {"plain", "a.txt", L"a.txt"},
        {"two-byte", "\xC3\x9C" "ber", L"\u00dcber"},
        {"three-byte", "\xE2\x82\xAC", L"\u20ac"},
        {"four-byte", "\xF0\x9F\x98\x80", L"\xD83D\xDE00"},
        {"highest", "\xF4\x8F\xBF\xBF", L"\xDBFF\xDFFF"},
        {"U+FFFD itself", "\xEF\xBF\xBD", L"\xFFFD"},
        {"look-alike nulx", "nulx", L"nulx"},
        {"look-alike console", "console", L"console"},
        {"look-alike com10", "com10", L"com10"},
        {"leading dot", ".profile", L".profile"},
        {"stray 0xFF", "a\xFF" "b", NULL},
        {"lone continuation", "\x80", NULL},
        {"cut two-byte", "a\xC3", NULL},
        {"cut four-byte", "\xF0\x9F\x98", NULL},
        {"overlong slash", "\xC0\xAF", NULL},
        {"overlong zero", "a\xC0\x80", NULL},
        {"overlong three-byte", "\xE0\x80\xAF", NULL},
        {"encoded surrogate", "\xED\xA0\x80", NULL},
        {"encoded surrogate pair", "\xED\xA0\xBD\xED\xB8\x80", NULL},
        {"above U+10FFFF", "\xF4\x90\x80\x80", NULL},
        {"five-byte lead", "\xF8\x88\x80\x80\x80", NULL},
        {"zero byte inside", std::string("a.txt\0x", 7), NULL},
        {"empty", "", NULL},
        {"dot", ".", NULL},
        {"dot dot", "..", NULL},
        {"slash", "a/b", NULL},
        {"backslash", "a\\b", NULL},
        {"stream", "a.txt:x", NULL},
        {"question mark", "why?", NULL},
        {"control character", "a\x1F", NULL},
        {"trailing dot", "name.", NULL},
        {"trailing space", "name ", NULL},
        {"device", "nul", NULL},
        {"device with extension", "COM1.txt", NULL},
    };
    for (const Case& c : cases) {
        WCHAR name[MAX_PATH];
        int listed = DecodeEntryName(c.bytes.data(), (int)c.bytes.size(), name);
        // The buffer is compared only when the name was listed; for a skipped one its content does
        // not count.
        int ok = c.listedAs == NULL ? !listed : listed && wcscmp(name, c.listedAs) == 0;
        if (!ok) {
            VTestFail(__FILE__, __LINE__, c.label);
            printf("    listed %d\n", listed);
        }
    }
}
