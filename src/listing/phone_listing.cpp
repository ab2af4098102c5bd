// A folder on a phone: one list request, and the entry stream of the reply
// read as it arrives.
#include <winsock2.h>

#include "connection/open_phone.h"
#include "connection/protocol.h"
#include "connection/wire.h"
#include "listing/entry_name.h"
#include "listing/find_list.h"

enum { MarkerEnd = 0, MarkerEntry = 1 };

// Reads the entry stream up to its end marker. Returns 1 when it ended
// properly, 0 on a bad marker, a lost connection or lack of memory.
static int ReadEntries(SOCKET s, FindList* list) {
    for (;;) {
        unsigned char marker;
        if (!RecvAll(s, &marker, 1)) return 0;
        if (marker == MarkerEnd) return 1;
        if (marker != MarkerEntry) return 0;

        char name[EntryNameCapacity];
        int kept = 0;
        unsigned char kind;
        uint64_t size, time;
        if (!RecvStringKept(s, name, EntryNameCapacity, &kept) || !RecvAll(s, &kind, 1) || !RecvU64(s, &size) ||
            !RecvU64(s, &time)) {
            return 0;
        }
        // A cut name (more than EntryNameCapacity - 1 bytes) needs more than
        // MAX_PATH - 1 characters, so it is skipped with the others.
        WCHAR wideName[MAX_PATH];
        if (!DecodeEntryName(name, kept, wideName)) continue;
        if (!AddEntry(list, wideName, kind != 0, size, time)) return 0;
    }
}

int ListPhoneFolder(FindList* list, const WCHAR* hostPath) {
    char phonePath[PhonePathSize];
    SOCKET s = OpenPhoneForListing(hostPath, phonePath);
    if (s == INVALID_SOCKET) return 0;
    unsigned char request = ReqList;
    int ok = SendAll(s, &request, 1) && SendString(s, phonePath) && RecvStatus(s) == StatusOk && ReadEntries(s, list);
    closesocket(s);
    return ok;
}
