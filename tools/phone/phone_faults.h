// Deliberate protocol faults, for testing the conformance checker against a
// phone that gets things wrong. Only vantrel-phone-faulty, a test program
// that is never shipped, can switch one on; in vantrel-phone phoneFault
// stays FaultNone.
#pragma once
#include <string>

enum PhoneFault {
    FaultNone = 0,
    FaultSilentDiscovery,   // discovery queries get no reply
    FaultBadMagic,          // the greeting starts with "VTR2"
    FaultSameNonce,         // every greeting carries the same phone nonce
    FaultAcceptWrongProof,  // a wrong client proof is accepted
    FaultBadPhoneProof,     // the phone's proof has one bit flipped
    FaultEmptyMessages,     // error statuses come without a message
    FaultKeepCutUpload,     // an upload that stops early stays as it is
    FaultEscape,            // paths it should refuse as leading outside are served
    FaultUnknownCodeOk,     // unknown request codes are answered with status 0
    FaultOneAtATime,        // connections are served one after the other
    FaultCorruptLargeGet,   // byte 1 MiB of a download is changed
    FaultLongPathExit,      // a path beyond the length limit ends the program
};

extern int phoneFault;

// The fault of that name (as in --fault=NAME), or -1.
int FaultFromName(const std::string& name);
// The names, for the usage text.
extern const char FaultNames[];
