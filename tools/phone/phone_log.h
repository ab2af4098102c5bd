// One line on standard output per query, pairing and request served, each
// starting with the time (UTC) and, for a client, its address and port.
#pragma once
#include <string>

// "peer verb path -> ok, detail" or "peer verb path -> status N: message".
void LogRequest(const char* peer, const char* verb, const std::string& shown, int status,
                const std::string& detail);
void LogLine(const char* format, ...) __attribute__((format(printf, 1, 2)));
