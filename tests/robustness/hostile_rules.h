// The plug-in's rules for paths, names, texts and times, written out once for
// the hostile-phone oracle (and the discovery tests). They are worked from
// the plug-in's documented behaviour, not from its code, so that an oracle
// and a plug-in that share a mistake cannot agree by accident;
// hostile_rules_test.cpp holds their answers worked out by hand.
#pragma once

#include <stdint.h>
#include <string>

// Components of a host path: runs of characters other than backslash.
int HostPathDepth(const std::wstring& hostPath);

// The phone path of a host path that has a phone name, in UTF-8: what
// follows the first component, from the backslash that ends it, with
// slashes for backslashes; "/" when nothing follows. (A rest of more than
// 2047 characters is refused by the plug-in; no case makes one.)
std::string PhonePathOf(const std::wstring& hostPath);

// Decoded text: UTF-8 bytes up to the first zero byte, as UTF-16 with room
// for units characters and a terminator; the empty text when they do not
// fit. A broken sequence decodes to U+FFFD.
std::wstring DecodeUtf8(const std::string& bytes, int units);

// The name a phone reports, as the plug-in keeps it: decoded into 63
// characters, every character below 32 and every one of \ / : * ? " < > | [ ] =
// replaced by '_', "phone" for the empty text.
std::wstring SanitizedPhoneName(const std::string& bytes);

// The rule for the entry names of a phone listing. An entry is listed when
// its kept bytes are well-formed UTF-8 (shortest forms, no surrogates, at
// most U+10FFFF) without a zero byte, take at most 259 UTF-16 units, and the
// name is not empty, ".", "..", holds no / \ < > : " | ? * and no character
// below 32, does not end in a dot or a space, and is not CON, PRN, AUX, NUL,
// COM1-9 or LPT1-9 (any case) alone or before a dot. Returns 1 and the name
// when listed.
int ListedEntryName(const std::string& bytes, std::wstring* name);

// The last-write time of a find record for a wire time (milliseconds since
// 1970): 100-nanosecond steps since 1601, in 64 bits; the no-time value
// for 0.
uint64_t FindRecordTime(uint64_t wireMs);

// The wire time of a file time (the upload's): whole milliseconds since
// 1970, 0 for a time before 1970.
uint64_t WireTimeOf(uint64_t fileTime);
