// The settings file vantrel.ini: one section per phone with its "address"
// and protected "code".
#pragma once

#include <windows.h>

enum { PairingKeySize = 64 };

// Each returns 1 on success. All of them do nothing (and fail) while the
// settings path is empty.
int ReadSetting(const WCHAR* section, const WCHAR* key, WCHAR* value, DWORD valueSize);
int WriteSetting(const WCHAR* section, const WCHAR* key, const WCHAR* value);
// Section names one after another, each terminated, the list ended by an
// empty name. Returns the number of characters used, 0 when none.
DWORD ReadSectionNames(WCHAR* buffer, DWORD bufferSize);

// Normalises a typed code into the handshake key: ASCII letters upper-cased,
// digits kept, everything else dropped; at most the first 63 characters.
void NormalisePairingCode(const WCHAR* code, char key[PairingKeySize]);

// Reads "code", unprotects it when protected and normalises it.
void LoadPairingCode(const WCHAR* phoneName, char key[PairingKeySize]);
// Why StorePairingCode failed.
enum { StoreNotProtected = 1, StoreNotWritten };
// Writes the typed text protected under "code". Returns 1 when the file took
// it; else 0, with *failure (when not NULL) telling whether the protection
// itself failed or the file did not take the value.
int StorePairingCode(const WCHAR* phoneName, const WCHAR* typedCode, int* failure = NULL);

// Protected-value form: "dpapi:" + Base64. Exposed for tests.
int ProtectCode(const WCHAR* typedCode, WCHAR* out, DWORD outSize);
int UnprotectCode(const WCHAR* stored, WCHAR* out, DWORD outSize);
