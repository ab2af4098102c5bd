// Stores a pairing code the way the plug-in does, into a given settings file:
//   connection_protect_helper.exe <ini path> <section> <code>
// Started by the settings test with another USER, to play another Windows user.
#include <windows.h>
#include <shellapi.h>
#include <stdio.h>
#include <wchar.h>

#include "bench_guard.h"
#include "connection/settings.h"
#include "plugin/plugin_state.h"

int main(void) {
    RequireInsideBench("connection_protect_helper");
    int argc = 0;
    WCHAR** argv = CommandLineToArgvW(GetCommandLineW(), &argc);
    if (argv == NULL || argc != 4) {
        printf("usage: connection_protect_helper <ini> <section> <code>\n");
        return 2;
    }
    _snwprintf(settingsPath, SettingsPathSize, L"%ls", argv[1]);
    settingsPath[SettingsPathSize - 1] = 0;
    int stored = StorePairingCode(argv[2], argv[3]);
    LocalFree(argv);
    return stored ? 0 : 1;
}
