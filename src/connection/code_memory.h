// Keys of protected pairing codes already unprotected in this process.
// Unprotecting a stored code costs about as much as all the rest of a folder
// command, and the same stored value always gives the same code for the same
// Windows user, so an operation takes the key from here when the stored
// value has not changed.
#pragma once

#include <windows.h>

#include "connection/settings.h"

enum { RememberedKeyCount = 4 };

// Copies the key remembered for exactly this stored value and returns 1;
// returns 0 with an empty key when there is none.
int RecallKey(const WCHAR* stored, char key[PairingKeySize]);
// Remembers the key of a stored value, in place of the one remembered longest.
// A value that does not fit is not remembered.
void RememberKey(const WCHAR* stored, const char key[PairingKeySize]);
// Forgets every key and wipes them from memory.
void ForgetKeys(void);
