// The library entry point and the exports that are neither listings nor
// file operations.
#include "connection/code_memory.h"
#include "fileops/transfer_buffer.h"
#include "plugin/plugin_state.h"
#include "plugin/path_model.h"

BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
    if (reason == DLL_PROCESS_ATTACH) moduleHandle = instance;
    // Unloaded by FreeLibrary: the keys remembered for the stored codes and
    // the kept transfer buffer do not stay behind in the process. (At process
    // exit other threads are already gone, perhaps holding the lock, and the
    // memory goes anyway.)
    if (reason == DLL_PROCESS_DETACH && reserved == NULL) {
        ForgetKeys();
        FreeKeptTransferBuffer();
    }
    return TRUE;
}

int WINAPI FsInitW(int pluginNr, ProgressCallbackW progress, LogCallbackW log, RequestCallbackW request) {
    pluginNumber = pluginNr;
    progressCallback = progress;
    logCallback = log;
    requestCallback = request;
    WSADATA wsaData;
    WSAStartup(0x0202, &wsaData);
    ComputeSettingsPath();
    return 0;
}

int WINAPI FsInit(int pluginNr, ProgressCallbackA progress, LogCallbackA log, RequestCallbackA request) {
    return 0;
}

void WINAPI FsGetDefRootName(char* defRootName, int maxLen) {
    if (defRootName == NULL || maxLen <= 0) return;
    lstrcpynA(defRootName, "Vantrel", maxLen);
}

int WINAPI FsGetBackgroundFlags(void) { return 3; }

void WINAPI FsStatusInfoW(WCHAR* remoteDir, int startOrEnd, int operation) {
    LONG value = 0;
    if (startOrEnd == 0) value = PathDepth(remoteDir) <= 1 ? 1 : 0;
    if (operation == OperationDelete) {
        InterlockedExchange(&deleteGuard, value);
    } else if (operation == 2 || operation == 3 || operation == 6 || operation == 7) {
        InterlockedExchange(&moveGuard, value);
    }
}

HANDLE WINAPI FsFindFirst(char* path, WIN32_FIND_DATAA* findData) {
    SetLastError(ERROR_NO_MORE_FILES);
    return INVALID_HANDLE_VALUE;
}

BOOL WINAPI FsFindNext(HANDLE handle, WIN32_FIND_DATAA* findData) { return FALSE; }
