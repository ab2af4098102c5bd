// Turning a phone name into a phone connection with the remembered address
// and code; rediscovery when the address no longer answers; the two ways of
// telling the user about a failure.
#include "connection/open_phone.h"

#include <wchar.h>

#include "connection/handshake.h"
#include "connection/protocol.h"
#include "connection/settings.h"
#include "discovery/discovery.h"
#include "plugin/plugin_state.h"

enum { MessageSize = 300 };

static void FormatWithName(WCHAR message[MessageSize], const WCHAR* format, const WCHAR* argument) {
    _snwprintf(message, MessageSize, format, argument);
    message[MessageSize - 1] = 0;
}

// One line in the host's log, no dialog.
static void LogWithName(const WCHAR* format, const WCHAR* phoneName) {
    WCHAR message[MessageSize];
    FormatWithName(message, format, phoneName);
    LogError(message);
}

SOCKET OpenPhone(const WCHAR* phoneName, int* outcome) {
    WCHAR storedAddress[PhoneAddressTextSize];
    WCHAR storedCode[StoredCodeSize];
    ReadPhoneSettings(phoneName, storedAddress, PhoneAddressTextSize, storedCode, StoredCodeSize);
    char key[PairingKeySize];
    KeyFromStoredCode(storedCode, key);
    SecureZeroMemory(storedCode, sizeof storedCode);
    char address[PhoneAddressTextSize];
    if (WideCharToMultiByte(CP_UTF8, 0, storedAddress, -1, address, sizeof address, NULL, NULL) == 0) address[0] = 0;

    WCHAR greetedName[PhoneNameSize];
    SOCKET s = ConnectPhone(address, key, greetedName, outcome);
    // A phone app answered at the remembered address: looking elsewhere
    // would not change the code.
    if (s != INVALID_SOCKET || *outcome != ConnectUnreachable) {
        SecureZeroMemory(key, sizeof key);
        return s;
    }

    PhoneAddress phones[MaxPhones];
    int count = DiscoverPhones(phones);
    const PhoneAddress* found = NULL;
    for (int i = 0; i < count && found == NULL; i++) {
        if (_wcsicmp(phones[i].name, phoneName) == 0) found = &phones[i];
    }
    if (found == NULL) {
        *outcome = ConnectUnreachable;
        SecureZeroMemory(key, sizeof key);
        return INVALID_SOCKET;
    }
    s = ConnectPhone(found->address, key, greetedName, outcome);
    SecureZeroMemory(key, sizeof key);
    if (*outcome == ConnectUnreachable) return INVALID_SOCKET;
    // The phone app answered there, so that is where it lives now, whether
    // or not the code was right.
    WCHAR newAddress[PhoneAddressTextSize];
    if (MultiByteToWideChar(CP_UTF8, 0, found->address, -1, newAddress, PhoneAddressTextSize) == 0) newAddress[0] = 0;
    WriteSetting(phoneName, L"address", newAddress);
    return s;
}

int SplitPhonePathOrLog(const WCHAR* hostPath, WCHAR phoneName[PhoneNameSize], char phonePath[PhonePathSize]) {
    int refusal;
    if (SplitPhonePath(hostPath, phoneName, phonePath, &refusal)) return 1;
    // Without a usable phone name there is no phone to name: the host never
    // lists such a path.
    if (refusal != SplitRestTooLong && refusal != SplitRestNotConvertible) return 0;
    LogWithName(refusal == SplitRestTooLong ? L"%ls: the path is too long for the phone."
                                            : L"%ls: the path holds a character that cannot be sent to the phone.",
                phoneName);
    return 0;
}

SOCKET OpenPhoneForOperation(const WCHAR* hostPath, char phonePath[PhonePathSize]) {
    WCHAR phoneName[PhoneNameSize];
    if (!SplitPhonePathOrLog(hostPath, phoneName, phonePath)) return INVALID_SOCKET;
    int outcome;
    SOCKET s = OpenPhone(phoneName, &outcome);
    if (s != INVALID_SOCKET) return s;
    LogWithName(outcome == ConnectPairingFailed ? L"%ls: the pairing code is wrong. Open the phone's folder again."
                                                : L"%ls cannot be reached. Is the app started on the phone?",
                phoneName);
    return INVALID_SOCKET;
}

SOCKET OpenPhoneForListing(const WCHAR* hostPath, char phonePath[PhonePathSize]) {
    WCHAR phoneName[PhoneNameSize];
    if (!SplitPhonePathOrLog(hostPath, phoneName, phonePath)) return INVALID_SOCKET;
    for (;;) {
        int outcome;
        SOCKET s = OpenPhone(phoneName, &outcome);
        if (s != INVALID_SOCKET) return s;
        WCHAR message[MessageSize];
        if (outcome == ConnectUnreachable) {
            FormatWithName(message,
                           L"%ls cannot be reached.\nStart the Vantrel app on the phone and check that it is on the "
                           L"same Wi-Fi.",
                           phoneName);
            ShowError(message);
            return INVALID_SOCKET;
        }
        WCHAR answer[AskAnswerSize];
        if (!AskText(L"Pairing code shown on the phone:", answer) || answer[0] == 0) return INVALID_SOCKET;
        int failure = 0;
        int stored = StorePairingCode(phoneName, answer, &failure);
        SecureZeroMemory(answer, sizeof answer);
        if (!stored) {
            // Asking again would loop for ever: no answer could ever be kept.
            if (failure == StoreNotProtected) {
                ShowError(L"The pairing code cannot be saved: it cannot be protected for this Windows user.");
            } else {
                FormatWithName(message, L"The pairing code cannot be saved: %ls cannot be written.",
                               settingsPath[0] != 0 ? settingsPath : L"vantrel.ini");
                ShowError(message);
            }
            return INVALID_SOCKET;
        }
    }
}
