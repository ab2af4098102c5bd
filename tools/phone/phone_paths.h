// Phone paths as they arrive on the wire, and their resolution inside the
// served folder. A phone path is '/'-separated and relative to the served
// folder ("/" is the folder itself); nothing that resolves outside it is
// ever opened.
#pragma once
#include <cstddef>
#include <string>

// Opening and renaming below the served folder.
#include "phone_confine.h"

struct PhonePath {
    std::string shown;   // the path as received, control bytes escaped, for messages and log lines
    std::string rel;     // components joined by '/', empty for the top folder
    std::string parent;  // rel without its last component
    std::string name;    // last component, empty for the top folder
};

enum {
    PhoneNameMax = 255,    // bytes of one component (NAME_MAX)
    ShownPathMax = 300,    // bytes of a path quoted in a message or a log line
};

// Checks a received path and splits it. Refuses the empty path, an embedded
// NUL byte, any "." or ".." component, a path longer than PhonePathMax and
// a component longer than PhoneNameMax. Empty components (leading,
// doubled or trailing slashes) are skipped, so a path that looks absolute
// still names something inside the served folder. Returns StatusOk, or
// StatusRefused with the message in *why.
int ParsePhonePath(const char* raw, size_t len, PhonePath* out, std::string* why);

// Escapes bytes below 32 and 127 as \xNN, for log lines and messages; a
// text longer than ShownPathMax is cut there and ends in "...".
std::string PrintableText(const char* raw, size_t len);

// Turns the errno of a failed operation on a path into a status and an
// English message. what is the verb for the message ("read", "delete", ...).
int StatusFromErrno(int err, const char* what, const std::string& shown, std::string* message);
