// Drives the native discovery responder (responder.py) from a test program:
// scripted replies from chosen source addresses, and the destination of every
// query that reached UDP port 8738 in the test namespace.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <string>
#include <vector>

struct Responder {
    SOCKET control;
    HANDLE process;
    std::string pending;  // received control bytes not yet split into lines
};

struct ScriptedReply {
    std::string source;  // local address the reply leaves from, e.g. "10.213.0.10"
    std::string bytes;   // the datagram as sent
    int delayMs;         // after the triggering query
};

struct SeenQuery {
    std::string destination;  // address the query was sent to
    std::string source;
    int port;
    std::string bytes;
};

// Starts the responder and waits until it listens. Returns 0 (with a line on
// stdout) when it cannot run.
int StartResponder(Responder* responder);
// Replies are sent once the triggerQuery-th query to 255.255.255.255 has
// arrived (0: never); with everyQuery also after each later one.
int ArmResponder(Responder* responder, const std::vector<ScriptedReply>& replies, int triggerQuery,
                 int everyQuery = 0);
// Every query seen since the last arm, in arrival order; disarms.
std::vector<SeenQuery> ReportResponder(Responder* responder);
void StopResponder(Responder* responder);

// A reply datagram: "VTR1!" followed by the name bytes.
std::string ReplyFor(const std::string& nameBytes);
