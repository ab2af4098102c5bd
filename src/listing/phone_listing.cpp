// A folder on a phone: one list request, and the entry stream of the reply
// read as it arrives, through a receive buffer.
#include <winsock2.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#include "connection/open_phone.h"
#include "connection/protocol.h"
#include "connection/wire_reader.h"
#include "connection/wire_request.h"
#include "listing/find_list.h"

enum { MarkerEnd = 0, MarkerEntry = 1 };

// One receive takes up to this much of the reply: about 1,500 entries of
// short names, where a read per field would cost six calls per entry.
enum { ListingBufferSize = 65536 };

// Names the host could not address as one item of this folder.
static int IsUnusableName(const WCHAR* name) {
    if (name[0] == 0) return 1;
    if (wcscmp(name, L".") == 0 || wcscmp(name, L"..") == 0) return 1;
    return wcschr(name, L'\\') != NULL || wcschr(name, L'/') != NULL;
}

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
        // A name with a zero byte inside would be listed as its start, which
        // names another item on the phone.
        if ((int)strlen(name) != kept) continue;
        // Skipped when it needs more than MAX_PATH - 1 characters. The name is
        // decoded whole (it never takes more characters than bytes) with its
        // length given, and measured afterwards: Wine swallows the terminator
        // after a cut multi-byte sequence when the length is -1, and cuts a
        // surrogate pair at the end of a buffer that is too short.
        WCHAR wideName[EntryNameCapacity];
        int units = MultiByteToWideChar(CP_UTF8, 0, name, (int)strlen(name), wideName, EntryNameCapacity - 1);
        if (units <= 0 || units > MAX_PATH - 1) continue;
        wideName[units] = 0;
        if (IsUnusableName(wideName)) continue;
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
