// UDP discovery: one query to the limited broadcast address and one to the
// directed broadcast address of every active interface, then replies are
// collected for a fixed window; a second round only when nobody answered.
#include "discovery/discovery.h"

#include <winsock2.h>
#include <ws2tcpip.h>
#include <string.h>
#include <wchar.h>

#include "connection/protocol.h"
#include "plugin/path_model.h"

static_assert(sizeof(INTERFACE_INFO) == InterfaceRecordSize, "interface record layout");

int DirectedBroadcastTargets(const char* list, DWORD bytes, ULONG* targets, int maxTargets) {
    int records = (int)(bytes / InterfaceRecordSize);
    int written = 0;
    for (int i = 0; i < records && written < maxTargets; i++) {
        INTERFACE_INFO record;
        memcpy(&record, list + (size_t)i * InterfaceRecordSize, sizeof record);
        if ((record.iiFlags & IFF_UP) == 0 || (record.iiFlags & IFF_LOOPBACK) != 0) continue;
        // The record's own broadcast field is not trusted: compute it.
        ULONG address = record.iiAddress.AddressIn.sin_addr.s_addr;
        ULONG mask = record.iiNetmask.AddressIn.sin_addr.s_addr;
        targets[written++] = address | ~mask;
    }
    return written;
}

static void SendQueries(SOCKET s, const ULONG* targets, int targetCount) {
    sockaddr_in destination;
    memset(&destination, 0, sizeof destination);
    destination.sin_family = AF_INET;
    destination.sin_port = htons(DiscoveryPort);
    destination.sin_addr.s_addr = INADDR_BROADCAST;
    sendto(s, DiscoveryQuery, sizeof DiscoveryQuery, 0, (const sockaddr*)&destination, sizeof destination);
    for (int i = 0; i < targetCount; i++) {
        destination.sin_addr.s_addr = targets[i];
        sendto(s, DiscoveryQuery, sizeof DiscoveryQuery, 0, (const sockaddr*)&destination, sizeof destination);
    }
}

// Checks one datagram and takes the phone name from it. Returns 0 for a
// datagram that is not a discovery reply.
static int TakeReplyName(const char* datagram, int length, WCHAR name[64]) {
    if (length < MinReplySize) return 0;
    if (memcmp(datagram, DiscoveryReplyStart, sizeof DiscoveryReplyStart) != 0) return 0;
    const char* text = datagram + sizeof DiscoveryReplyStart;
    int textLength = 0;
    int available = length - (int)sizeof DiscoveryReplyStart;
    while (textLength < available && text[textLength] != 0) textLength++;
    // Decoded whole (never more units than bytes) and measured afterwards:
    // with a 63-unit buffer, Wine cuts a surrogate pair that would end at the
    // 64th unit and reports success, which would leave half a character.
    WCHAR decoded[ReplyBufferSize];
    int units = 0;
    if (textLength > 0) units = MultiByteToWideChar(CP_UTF8, 0, text, textLength, decoded, ReplyBufferSize);
    if (units <= 0 || units > 63) units = 0;  // does not convert or needs more than 63 units
    memcpy(name, decoded, (size_t)units * sizeof(WCHAR));
    name[units] = 0;
    SanitizeName(name);
    return 1;
}

static int IsKnownName(const PhoneAddress* phones, int count, const WCHAR* name) {
    for (int i = 0; i < count; i++) {
        if (_wcsicmp(phones[i].name, name) == 0) return 1;
    }
    return 0;
}

static void CollectReplies(SOCKET s, PhoneAddress* phones, int* count) {
    DWORD start = GetTickCount();
    for (;;) {
        if ((DWORD)(GetTickCount() - start) >= DiscoveryWindowMs) return;
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(s, &readable);
        timeval wait = {0, DiscoveryWaitMs * 1000};
        if (select(0, &readable, NULL, NULL, &wait) != 1) continue;

        char datagram[ReplyBufferSize];
        sockaddr_in sender;
        int senderSize = sizeof sender;
        memset(&sender, 0, sizeof sender);
        // A datagram longer than the buffer fails here and is dropped.
        int length = recvfrom(s, datagram, ReplyBufferSize, 0, (sockaddr*)&sender, &senderSize);
        WCHAR name[64];
        if (!TakeReplyName(datagram, length, name)) continue;
        if (*count >= MaxPhones || IsKnownName(phones, *count, name)) continue;

        PhoneAddress* phone = &phones[*count];
        memcpy(phone->name, name, sizeof phone->name);
        // inet_ntoa hands out one static buffer: copy it at once.
        const char* dotted = inet_ntoa(sender.sin_addr);
        size_t used = 0;
        if (dotted != NULL) {
            while (used + 1 < sizeof phone->address && dotted[used] != 0) {
                phone->address[used] = dotted[used];
                used++;
            }
        }
        phone->address[used] = 0;
        (*count)++;
    }
}

int DiscoverPhones(PhoneAddress phones[MaxPhones]) {
    SOCKET s = socket(AF_INET, SOCK_DGRAM, IPPROTO_UDP);
    if (s == INVALID_SOCKET) return 0;
    BOOL allowBroadcast = TRUE;
    setsockopt(s, SOL_SOCKET, SO_BROADCAST, (const char*)&allowBroadcast, sizeof allowBroadcast);

    char list[InterfaceListSize];
    DWORD listBytes = 0;
    if (WSAIoctl(s, SIO_GET_INTERFACE_LIST, NULL, 0, list, sizeof list, &listBytes, NULL, NULL) != 0) listBytes = 0;
    if (listBytes > sizeof list) listBytes = sizeof list;
    ULONG targets[MaxInterfaces];
    int targetCount = DirectedBroadcastTargets(list, listBytes, targets, MaxInterfaces);

    int count = 0;
    for (int round = 0; round < 2 && count == 0; round++) {
        SendQueries(s, targets, targetCount);
        CollectReplies(s, phones, &count);
    }
    closesocket(s);
    return count;
}
