// The root entry "Add phone by address": ask for the address a phone shows,
// learn the phone's name from its greeting, remember the address, open it.
#include "fileops/fileops.h"

#include <wchar.h>

#include "connection/handshake.h"
#include "connection/settings.h"
#include "plugin/path_model.h"
#include "plugin/plugin_state.h"

static const WCHAR AddPhoneEntryName[] = L"Add phone by address";
enum { AddressTextSize = 64, HostPathBufferLength = 260 };

// True for a host path "\<name>" of depth 1 naming the entry itself.
static int IsAddPhoneEntry(const WCHAR* path) { return wcscmp(path + 1, AddPhoneEntryName) == 0; }

void AddPhoneByAddress(WCHAR* pathBuffer) {
    WCHAR answer[AskAnswerSize];
    if (!AskText(L"Address shown on the phone (for example 192.168.1.50):", answer) || answer[0] == 0) return;

    char address[AddressTextSize];
    if (WideCharToMultiByte(CP_UTF8, 0, answer, -1, address, AddressTextSize, NULL, NULL) == 0) address[0] = 0;

    // With the empty code the greeting alone is read: it names the phone.
    WCHAR phoneName[PhoneNameSize];
    phoneName[0] = 0;
    int outcome = 0;
    SOCKET s = ConnectPhone(address, "", phoneName, &outcome);
    if (s != INVALID_SOCKET) closesocket(s);
    if (phoneName[0] == 0) {
        ShowError(L"No Vantrel app answers at this address.");
        return;
    }

    WCHAR addressText[AddressTextSize];
    if (MultiByteToWideChar(CP_UTF8, 0, address, -1, addressText, AddressTextSize) == 0) addressText[0] = 0;
    // Replaces the address only; a remembered pairing code stays.
    WriteSetting(phoneName, L"address", addressText);

    pathBuffer[0] = L'\\';
    size_t i = 0;
    for (; i + 2 < HostPathBufferLength && phoneName[i] != 0; i++) pathBuffer[i + 1] = phoneName[i];
    pathBuffer[i + 1] = 0;
}

int WINAPI FsExecuteFileW(HWND mainWindow, WCHAR* remoteName, WCHAR* verb) {
    if (verb == NULL || _wcsnicmp(verb, L"open", 4) != 0) return ExecDone;
    if (remoteName == NULL || remoteName[0] == 0) return ExecNotHandled;
    if (PathDepth(remoteName) != 1) return ExecNotHandled;
    if (!IsAddPhoneEntry(remoteName)) return ExecNotHandled;

    AddPhoneByAddress(remoteName);

    // A buffer still naming the entry means nothing was added (or a phone
    // calls itself by the entry's name): nothing to open.
    if (PathDepth(remoteName) == 1 && !IsAddPhoneEntry(remoteName)) return ExecOpenPath;
    return ExecDone;
}
