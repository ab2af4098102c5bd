// A few slots of stored value and key, shared by the host's threads under one
// lock. Only values that unprotected successfully get here, so a code that
// failed (another user's, a damaged one) is tried again the next time.
#include "connection/code_memory.h"

#include <string.h>
#include <wchar.h>

struct RememberedKey {
    WCHAR stored[StoredCodeSize];  // empty: a free slot
    char key[PairingKeySize];
};

static RememberedKey remembered[RememberedKeyCount];
static int nextSlot = 0;
static SRWLOCK rememberedLock = SRWLOCK_INIT;

int RecallKey(const WCHAR* stored, char key[PairingKeySize]) {
    key[0] = 0;
    if (stored[0] == 0) return 0;
    int found = 0;
    AcquireSRWLockExclusive(&rememberedLock);
    for (int i = 0; i < RememberedKeyCount && !found; i++) {
        if (wcscmp(remembered[i].stored, stored) == 0) {
            memcpy(key, remembered[i].key, PairingKeySize);
            found = 1;
        }
    }
    ReleaseSRWLockExclusive(&rememberedLock);
    return found;
}

void RememberKey(const WCHAR* stored, const char key[PairingKeySize]) {
    size_t length = wcslen(stored);
    if (length == 0 || length >= StoredCodeSize || strlen(key) >= PairingKeySize) return;
    AcquireSRWLockExclusive(&rememberedLock);
    int slot = -1;
    for (int i = 0; i < RememberedKeyCount && slot < 0; i++) {
        if (wcscmp(remembered[i].stored, stored) == 0) slot = i;
    }
    if (slot < 0) {
        slot = nextSlot;
        nextSlot = (nextSlot + 1) % RememberedKeyCount;
    }
    wmemcpy(remembered[slot].stored, stored, length + 1);
    SecureZeroMemory(remembered[slot].key, PairingKeySize);
    memcpy(remembered[slot].key, key, strlen(key) + 1);
    ReleaseSRWLockExclusive(&rememberedLock);
}

void ForgetKeys(void) {
    AcquireSRWLockExclusive(&rememberedLock);
    SecureZeroMemory(remembered, sizeof remembered);
    nextSlot = 0;
    ReleaseSRWLockExclusive(&rememberedLock);
}
