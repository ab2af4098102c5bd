#include "listing/entry_name.h"

#include <wchar.h>

#include "plugin/windows_names.h"

// Reads one UTF-8 character at bytes[*at], the shortest form only: no stray
// or missing continuation byte, no encoded surrogate, nothing above U+10FFFF.
// Returns 0 for anything else; such a name would be shown with U+FFFD and
// every operation on it would name another file.
static int DecodeCharacter(const unsigned char* bytes, int length, int* at, unsigned long* character) {
    unsigned char lead = bytes[*at];
    int count;
    unsigned long value;
    unsigned long smallest;
    if (lead < 0x80) {
        count = 0;
        value = lead;
        smallest = 0;
    } else if (lead >= 0xC0 && lead < 0xE0) {
        count = 1;
        value = lead & 0x1F;
        smallest = 0x80;
    } else if (lead >= 0xE0 && lead < 0xF0) {
        count = 2;
        value = lead & 0x0F;
        smallest = 0x800;
    } else if (lead >= 0xF0 && lead < 0xF8) {
        count = 3;
        value = lead & 0x07;
        smallest = 0x10000;
    } else {
        return 0;
    }
    if (count > length - *at - 1) return 0;
    for (int i = 1; i <= count; i++) {
        unsigned char next = bytes[*at + i];
        if ((next & 0xC0) != 0x80) return 0;
        value = (value << 6) | (next & 0x3F);
    }
    if (value < smallest || value > 0x10FFFF || (value >= 0xD800 && value <= 0xDFFF)) return 0;
    *at += count + 1;
    *character = value;
    return 1;
}

// Names the host could not address as one item of this folder.
static int IsUnusableName(const WCHAR* name) {
    if (name[0] == 0) return 1;
    if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) return 1;
    if (wcschr(name, L'\\') != NULL || wcschr(name, L'/') != NULL) return 1;
    return IsNameWindowsCannotHold(name);
}

int DecodeEntryName(const char* bytes, int length, WCHAR name[MAX_PATH]) {
    const unsigned char* in = (const unsigned char*)bytes;
    int units = 0;
    name[0] = 0;
    for (int at = 0; at < length;) {
        unsigned long c;
        if (!DecodeCharacter(in, length, &at, &c)) return 0;
        // A zero byte would list the name as its start, which names another item.
        if (c == 0) return 0;
        // At most MAX_PATH - 1 units fit a find record; a longer name is not cut.
        int needed = c >= 0x10000 ? 2 : 1;
        if (units + needed > MAX_PATH - 1) return 0;
        if (needed == 2) {
            name[units++] = (WCHAR)(0xD800 + ((c - 0x10000) >> 10));
            name[units++] = (WCHAR)(0xDC00 + ((c - 0x10000) & 0x3FF));
        } else {
            name[units++] = (WCHAR)c;
        }
    }
    name[units] = 0;
    return !IsUnusableName(name);
}
