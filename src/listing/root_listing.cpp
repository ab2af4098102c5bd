// The root folder: phones that answer discovery now (their addresses written
// to the settings file), then remembered phones, then the entry for adding a
// phone by address.
#include <wchar.h>
#include <wctype.h>

#include "connection/settings.h"
#include "discovery/discovery.h"
#include "listing/find_list.h"
#include "plugin/path_model.h"

enum {
    RootBufferSize = 4096,
    // Two more characters tell a list that fills the buffer from one that
    // was cut; see ListedNamesEnd.
    SectionNamesReadSize = RootBufferSize + 2,
};

static const WCHAR addPhoneEntry[] = L"Add phone by address";

// The profile functions strip white space around section names, so a phone
// that answered as " Pixel " comes back from the file as "Pixel"; compared
// without that space, it is listed once.
static int SameSection(const WCHAR* a, const WCHAR* b) {
    while (iswspace(*a)) a++;
    while (iswspace(*b)) b++;
    size_t lengthA = wcslen(a), lengthB = wcslen(b);
    while (lengthA > 0 && iswspace(a[lengthA - 1])) lengthA--;
    while (lengthB > 0 && iswspace(b[lengthB - 1])) lengthB--;
    return lengthA == lengthB && _wcsnicmp(a, b, lengthA) == 0;
}

static int IsDiscovered(const PhoneAddress* phones, int count, const WCHAR* name) {
    for (int i = 0; i < count; i++) {
        if (SameSection(phones[i].name, name)) return 1;
    }
    return 0;
}

// The profile functions cut a list that does not fit in the middle of a name
// and still terminate it, returning size - 2, which a list that just fits
// returns as well. Read into a slightly larger buffer and keep only the names
// that fit whole, with the list's terminator, into RootBufferSize characters:
// a cut name is never listed.
static DWORD ListedNamesEnd(const WCHAR* names, DWORD used) {
    DWORD end = 0;
    DWORD i = 0;
    while (i < used && names[i] != 0) {
        DWORD nameEnd = i;
        while (nameEnd < used && names[nameEnd] != 0) nameEnd++;
        // nameEnd is the name's terminator; the list's own follows it.
        if (nameEnd >= used || nameEnd + 1 >= RootBufferSize) break;
        end = nameEnd + 1;
        i = nameEnd + 1;
    }
    return end;
}

int ListRoot(FindList* list) {
    PhoneAddress phones[MaxPhones];
    int found = DiscoverPhones(phones);

    // Used for each address first (at most 63 characters), then for the names.
    WCHAR buffer[SectionNamesReadSize];
    for (int i = 0; i < found; i++) {
        if (MultiByteToWideChar(CP_UTF8, 0, phones[i].address, -1, buffer, PhoneAddressTextSize) <= 0) buffer[0] = 0;
        WriteSetting(phones[i].name, L"address", buffer);
        AddEntry(list, phones[i].name, 1, 0, 0);
    }

    DWORD used = ReadSectionNames(buffer, SectionNamesReadSize);
    if (used > SectionNamesReadSize) used = 0;
    DWORD end = ListedNamesEnd(buffer, used);
    for (DWORD i = 0; i < end; i += (DWORD)wcslen(buffer + i) + 1) {
        // A section the greeting could not have named (too long, or with a
        // character that its sanitising replaces) is not a phone: opening it
        // would reach the phone of a shorter name, or one named by its first
        // component.
        if (!IsSafePhoneName(buffer + i)) continue;
        if (!IsDiscovered(phones, found, buffer + i)) AddEntry(list, buffer + i, 1, 0, 0);
    }

    return AddEntry(list, addPhoneEntry, 0, 0, 0);
}
