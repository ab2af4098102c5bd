// Codes and fixed values of the phone protocol, in one place: the phone app
// must use the same ones.
#pragma once

enum {
    PhonePort = 8738,
};

// Request codes: the first byte of every request.
enum {
    ReqList = 1,
    ReqGet = 2,
    ReqPut = 3,
    ReqDelete = 4,
    ReqMakeDir = 5,
    ReqMove = 6,
    ReqCopy = 7,
};

// Status bytes of a status reply. StatusLost is also produced locally when
// the connection ends before the status byte.
enum {
    StatusOk = 0,
    StatusNotFound = 1,
    StatusExists = 2,
    StatusLost = 3,
};

// Outcomes of ConnectPhone and OpenPhone.
enum {
    ConnectOk = 0,
    ConnectUnreachable = 1,
    ConnectPairingFailed = 2,
};

// Handshake values.
static const char GreetingMagic[4] = {'V', 'T', 'R', '1'};
static const unsigned char ClientLabel = 0x43;  // 'C'
static const unsigned char PhoneLabel = 0x50;   // 'P'
enum {
    NonceSize = 16,
    ProofSize = 32,
    ProofMessageSize = 33,
    GreetingNameCapacity = 200,
    StatusMessageCapacity = 400,
    EntryNameCapacity = 1024,
};

// Discovery datagrams.
static const char DiscoveryQuery[5] = {'V', 'T', 'R', '1', '?'};
static const char DiscoveryReplyStart[5] = {'V', 'T', 'R', '1', '!'};

// Socket time-outs after the connect, and the connect wait.
enum {
    SocketTimeoutMs = 60000,
    ConnectWaitSeconds = 4,
};

// Transfers move content through one buffer of this size.
enum { TransferBufferSize = 262144 };

// Protected pairing codes in vantrel.ini start with this marker, followed by
// Base64 of the data protection API's output.
#define ProtectedCodePrefix L"dpapi:"
