#include "host_state.h"

#include "plugin/plugin_state.h"
#include "vtest.h"

void HostAttachToState(int which, int pluginNr) {
    HostResetCalls();
    pluginNumber = pluginNr;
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

std::wstring FreshSettings(void) {
    std::wstring path = std::wstring(VTestScratchDir()) + L"\\vantrel.ini";
    lstrcpynW(settingsPath, path.c_str(), sizeof settingsPath / sizeof settingsPath[0]);
    return path;
}
