// The settings file vantrel.ini: one section per phone with its "address"
// and protected "code".
#pragma once

#include <windows.h>

enum {
    PairingKeySize = 64,
    // Room for a protected 63-character code with margin: the blob is some
    // 140 bytes plus the UTF-8 text, and Base64 adds a third.
    StoredCodeSize = 2048,
};

// Each returns 1 on success. All of them do nothing (and fail) while the
// settings path is empty.
int ReadSetting(const WCHAR* section, const WCHAR* key, WCHAR* value, DWORD valueSize);
int WriteSetting(const WCHAR* section, const WCHAR* key, const WCHAR* value);
// Section names one after another, each terminated, the list ended by an
// empty name. Returns the number of characters used, 0 when none.
DWORD ReadSectionNames(WCHAR* buffer, DWORD bufferSize);

// Reads a phone's "address" and stored "code" with one read of its section,
// each value as ReadSetting would give it. Both are empty when the phone has
// no section (or the path is empty); returns 0 then.
int ReadPhoneSettings(const WCHAR* phoneName, WCHAR* address, DWORD addressSize, WCHAR* stored, DWORD storedSize);
// Looks key up in a section's lines as the profile functions return them
// ("name=value", each terminated, the list ended by an empty line), by the
// rules of a single value's read: names compared without regard to ASCII
// case and surrounding blanks, the first line with the name wins, the value
// loses surrounding blanks and one pair of matching quotes, and is cut to
// fit. Returns 1 when the name is there. Exposed for tests.
int FindProfileValue(const WCHAR* lines, const WCHAR* key, WCHAR* value, DWORD valueSize);

// Normalises a typed code into the handshake key: ASCII letters upper-cased,
// digits kept, everything else dropped; at most the first 63 characters.
void NormalisePairingCode(const WCHAR* code, char key[PairingKeySize]);

// Reads "code", unprotects it when protected and normalises it.
void LoadPairingCode(const WCHAR* phoneName, char key[PairingKeySize]);
// The handshake key of a stored code: a protected one unprotected (or its key
// recalled from this process's memory of codes), a plain one as typed; then
// normalised. Empty when the code cannot be unprotected.
void KeyFromStoredCode(const WCHAR* stored, char key[PairingKeySize]);
// Why StorePairingCode failed.
enum { StoreNotProtected = 1, StoreNotWritten };
// Writes the typed text protected under "code". Returns 1 when the file took
// it; else 0, with *failure (when not NULL) telling whether the protection
// itself failed or the file did not take the value.
int StorePairingCode(const WCHAR* phoneName, const WCHAR* typedCode, int* failure = NULL);

// Protected-value form: "dpapi:" + Base64. Exposed for tests.
int ProtectCode(const WCHAR* typedCode, WCHAR* out, DWORD outSize);
int UnprotectCode(const WCHAR* stored, WCHAR* out, DWORD outSize);
