// A request's code byte and the fields known with it, assembled in memory and
// sent with one call. The stream has no message boundaries, so the phone sees
// the same bytes as from one send per field.
#pragma once

#include <winsock2.h>
#include <stdint.h>

#include "plugin/path_model.h"

// Room for the largest request: code, two phone paths, a flag, two numbers.
enum { RequestCapacity = 1 + 2 * (2 + PhonePathSize) + 1 + 8 + 8 };

struct WireRequest {
    unsigned char bytes[RequestCapacity];
    int length;
    int overflow;  // a field did not fit or could not be framed
};

void StartRequest(WireRequest* request, unsigned char code);
void AddRequestByte(WireRequest* request, unsigned char value);
// A text of more than 65535 bytes cannot be framed: the request then fails
// before anything is sent, as SendString does.
void AddRequestString(WireRequest* request, const char* text);
void AddRequestU64(WireRequest* request, uint64_t value);
// Sends the whole request; fails with nothing sent when a field overflowed.
int SendRequest(SOCKET s, const WireRequest* request);
