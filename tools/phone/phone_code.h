// The pairing code the phone makes for itself, and the small state file that
// keeps it across restarts.
#pragma once
#include <string>

enum {
    CodeLength = 12,  // characters, 5 bits each: 60 bits
    CodeGroup = 4,    // shown as K7Q2-M9XA-4TPV
};

// Digits and upper-case letters without 0, 1, I and O, which are easily
// taken for one another: 32 symbols, so each random byte gives 5 unbiased bits.
extern const char CodeAlphabet[];

// Makes a fresh code from the system's random generator, in groups.
// Returns 0 when no random numbers could be had.
int MakePairingCode(std::string* code);

// The state folder: $XDG_CONFIG_HOME/vantrel-phone, or ~/.config/vantrel-phone
// when XDG_CONFIG_HOME is unset or not absolute. Empty when neither is known.
std::string StateFolder();

// Reads the code kept in folder, or makes one and keeps it there when there
// is none yet or renew is set. The folder is made with mode 0700 and the
// file with 0600: the code is all a client needs to pair. Returns 1, or 0
// with *why set.
int LoadPairingCode(const std::string& folder, int renew, std::string* code, std::string* why);
