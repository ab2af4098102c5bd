// What the test phone's own files share: the phone, its connections and the
// functions one file offers the others. Tests use test_phone.h only.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "test_phone.h"

struct TestPhone {
    TestPhoneScript script;
    SOCKET listener;
    HANDLE acceptThread;
    volatile LONG stop;
    CRITICAL_SECTION lock;                  // guards everything below
    std::vector<TestPhoneRecord> records;   // by accept index
    std::vector<HANDLE> threads;            // connection threads of a concurrent phone
    TestPhoneFigures figures;
    std::map<std::string, std::string> files;
    std::set<std::string> folders;
};

// One accepted connection, found by its socket so that handlers keep a plain
// signature.
struct PhoneConnection {
    TestPhone* phone;
    SOCKET s;
    long long sendLimit;
    TestPhoneRecord* record;
    int recording;  // reads go into record->request once the handshake is over
    int closed;     // the send cap was reached: no more sends
    int reset;      // the close sends a reset: no drain
};

void AddPhoneConnection(PhoneConnection* c);
void RemovePhoneConnection(PhoneConnection* c);
// NULL for a socket that is not one of a test phone's connections.
PhoneConnection* FindPhoneConnection(SOCKET s);

int IsPhoneStopping(TestPhone* phone);
// Adds delta to one of the phone's figures, under its lock.
void CountPhoneFigure(TestPhone* phone, long* field, long delta);

// Reads one request and answers it from the phone's files (test_phone_files.cpp).
void ServePhoneFiles(PhoneConnection* c);
