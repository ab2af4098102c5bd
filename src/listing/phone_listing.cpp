// A folder on a phone: one list request, and the entry stream of the reply
// read as it arrives, through a receive buffer.
#include <winsock2.h>
#include <stdlib.h>

#include "connection/open_phone.h"
#include "connection/protocol.h"
#include "connection/wire_reader.h"
#include "connection/wire_request.h"
#include "listing/entry_name.h"
#include "listing/find_list.h"

enum { MarkerEnd = 0, MarkerEntry = 1 };

// One receive takes up to this much of the reply: about 1,500 entries of
// short names, where a read per field would cost six calls per entry.
enum { ListingBufferSize = 65536 };

// Reads the entry stream up to its end marker. Returns 1 when it ended
// properly, 0 on a bad marker, a lost connection or lack of memory.
static int ReadEntries(WireReader* reader, FindList* list) {
    for (;;) {
        unsigned char marker;
        if (!ReadByte(reader, &marker)) return 0;
        if (marker == MarkerEnd) return 1;
        if (marker != MarkerEntry) return 0;

        char name[EntryNameCapacity];
        int kept = 0;
        unsigned char kind;
        uint64_t size, time;
        if (!ReadString(reader, name, EntryNameCapacity, &kept) || !ReadByte(reader, &kind) ||
            !ReadU64(reader, &size) || !ReadU64(reader, &time)) {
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
    // Without its buffer the listing fails like any other lack of memory.
    unsigned char* buffer = (unsigned char*)malloc(ListingBufferSize);
    if (buffer == NULL) {
        closesocket(s);
        return 0;
    }
    WireRequest request;
    StartRequest(&request, ReqList);
    AddRequestString(&request, phonePath);
    // The status and the entries come through the same buffer. Whatever the
    // phone sends after the end marker is never looked at.
    WireReader reader;
    StartReader(&reader, s, buffer, ListingBufferSize);
    int ok = SendRequest(s, &request) && ReadStatus(&reader) == StatusOk && ReadEntries(&reader, list);
    closesocket(s);
    free(buffer);
    return ok;
}
