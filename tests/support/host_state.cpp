/*
 * Connects the recording test host to the plug-in's global state and opens phones through it. The
 * callbacks, plug-in number and settings path are process-wide, so one attachment at a time can be
 * in use. A typical order is FreshSettings, StartRememberedPhone, then OpenThroughState, because
 * the phone's address is written to whatever settingsPath names at that moment.
 */
#include "host_state.h"

#include "connection/open_phone.h"
#include "plugin/plugin_state.h"
#include "vtest.h"

void HostAttachToState(int which, int pluginNr) {
    HostResetCalls();
    pluginNumber = pluginNr;
    // A callback that is not selected becomes NULL, so nothing from an earlier attachment stays in
    // place.
    progressCallback = (which & HostWithProgress) ? HostProgressCallback : NULL;
    logCallback = (which & HostWithLog) ? HostLogCallback : NULL;
    requestCallback = (which & HostWithRequest) ? HostRequestCallback : NULL;
}

void HostDetachFromState(void) {
    progressCallback = NULL;
    logCallback = NULL;
    requestCallback = NULL;
    pluginNumber = 0;
}

void SetSettingsPath(const std::wstring& path) {
    // The limit counts characters, not bytes, and includes the terminating null.
    lstrcpynW(settingsPath, path.c_str(), sizeof settingsPath / sizeof settingsPath[0]);
}

std::wstring FreshSettings(void) {
    std::wstring path = std::wstring(VTestScratchDir()) + L"\\vantrel.ini";
    SetSettingsPath(path);
    return path;
}

TestPhone* StartRememberedPhone(const char* name, const char* address, const char* code, int connections) {
    WritePrivateProfileStringW(Widen(name).c_str(), L"address", Widen(address).c_str(), settingsPath);
    return TestPhoneStart(TestPhoneScriptFor(address, name, code, connections));
}

StateOpen OpenThroughState(StateOpenKind kind, const wchar_t* hostPath, const std::vector<const wchar_t*>& answers) {
    StateOpen open;
    // A marker that shows whether the open wrote a path at all.
    lstrcpynA(open.phonePath, "untouched", PhonePathSize);
    // Attaching resets the recorded calls, so it comes before the answers are queued.
    HostAttachToState();
    for (const wchar_t* answer : answers) HostQueueAnswer(answer);
    SOCKET s = kind == StateOpenListing ? OpenPhoneForListing(hostPath, open.phonePath)
                                        : OpenPhoneForOperation(hostPath, open.phonePath);
    open.lines = HostLogLines();
    open.requests = HostRequests();
    HostDetachFromState();
    open.connected = s != INVALID_SOCKET;
    if (s != INVALID_SOCKET) closesocket(s);
    return open;
}
