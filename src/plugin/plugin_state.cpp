#include "plugin/plugin_state.h"

#include <wchar.h>

int pluginNumber = 0;
ProgressCallbackW progressCallback = NULL;
LogCallbackW logCallback = NULL;
RequestCallbackW requestCallback = NULL;
HMODULE moduleHandle = NULL;
WCHAR settingsPath[SettingsPathSize] = {0};
volatile LONG moveGuard = 0;
volatile LONG deleteGuard = 0;

static WCHAR vantrelTitle[] = L"Vantrel";
static const WCHAR settingsFileName[] = L"vantrel.ini";

// Builds the settings path into path; leaves it empty when none can be made.
static void BuildSettingsPath(WCHAR path[SettingsPathSize]) {
    WCHAR fetched[SettingsPathSize];
    path[0] = 0;
    // The fetch is limited to ModulePathFetchSize; a result that fills it was
    // cut (or failed), and a cut path would put the settings somewhere else.
    DWORD length = GetModuleFileNameW(moduleHandle, fetched, ModulePathFetchSize);
    if (length == 0 || length >= ModulePathFetchSize) return;
    fetched[length] = 0;
    WCHAR* lastBackslash = wcsrchr(fetched, L'\\');
    if (lastBackslash == NULL) return;  // no folder: a bare name means the Windows folder
    size_t folderLength = (size_t)(lastBackslash - fetched) + 1;
    size_t nameLength = wcslen(settingsFileName);
    if (folderLength + nameLength + 1 > SettingsPathSize) return;
    wmemcpy(path, fetched, folderLength);
    wmemcpy(path + folderLength, settingsFileName, nameLength + 1);
}

void ComputeSettingsPath(void) {
    // A second initialisation may run while transfers read the path on other
    // threads: build it aside and copy only what changed, so that a path that
    // stays the same is never seen empty or half written.
    WCHAR built[SettingsPathSize];
    BuildSettingsPath(built);
    if (wcscmp(built, settingsPath) != 0) wmemcpy(settingsPath, built, SettingsPathSize);
}

static void CopyBounded(WCHAR* target, size_t targetSize, const WCHAR* source) {
    size_t i = 0;
    if (source != NULL) {
        for (; i + 1 < targetSize && source[i] != 0; i++) target[i] = source[i];
    }
    target[i] = 0;
}

void LogError(const WCHAR* text) {
    if (logCallback == NULL) return;
    WCHAR buffer[ShowErrorBufferSize];
    CopyBounded(buffer, ShowErrorBufferSize, text);
    logCallback(pluginNumber, LogTypeError, buffer);
}

void ShowError(const WCHAR* message) {
    WCHAR buffer[ShowErrorBufferSize];
    CopyBounded(buffer, ShowErrorBufferSize, message);
    if (logCallback != NULL) logCallback(pluginNumber, LogTypeError, buffer);
    if (requestCallback != NULL) {
        WCHAR answer[4] = {0};
        requestCallback(pluginNumber, RequestTypeMessage, vantrelTitle, buffer, answer, 4);
    }
}

int AskText(const WCHAR* prompt, WCHAR* answer) {
    WCHAR buffer[AskPromptBufferSize];
    CopyBounded(buffer, AskPromptBufferSize, prompt);
    answer[0] = 0;
    if (requestCallback == NULL) return 0;
    BOOL confirmed = requestCallback(pluginNumber, RequestTypeText, vantrelTitle, buffer, answer, AskAnswerSize);
    // The host may hand back a full buffer; keep it terminated.
    answer[AskAnswerSize - 1] = 0;
    return confirmed ? 1 : 0;
}

int IsMoveGuardSet(void) { return InterlockedCompareExchange(&moveGuard, 0, 0) != 0; }
int IsDeleteGuardSet(void) { return InterlockedCompareExchange(&deleteGuard, 0, 0) != 0; }
