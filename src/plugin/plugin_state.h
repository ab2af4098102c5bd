// Process-wide state of the plug-in and the two ways it speaks to the user.
#pragma once

#include "plugin/host_interface.h"

// Sizes that the rest of the plug-in relies on.
enum {
    SettingsPathSize = 260,
    ModulePathFetchSize = 244,
    ShowErrorBufferSize = 600,
    AskPromptBufferSize = 300,
    AskAnswerSize = 64,
};

extern int pluginNumber;
extern ProgressCallbackW progressCallback;
extern LogCallbackW logCallback;
extern RequestCallbackW requestCallback;
extern HMODULE moduleHandle;
// Full path of vantrel.ini; empty when no usable path could be made, and then
// every settings read and write is skipped (the profile functions would fall
// back to the Windows folder).
extern WCHAR settingsPath[SettingsPathSize];
extern volatile LONG moveGuard;
extern volatile LONG deleteGuard;

// Computes settingsPath from the library's own file path. Leaves it empty when
// the path cannot be fetched, was cut by the fetch, or the result does not fit.
void ComputeSettingsPath(void);

// Writes message to the host's log as an error line and shows it in a box.
void ShowError(const WCHAR* message);

// Asks the user for a line of text. answer must hold AskAnswerSize characters.
// Returns 1 when the user confirmed (even with an empty answer), else 0.
int AskText(const WCHAR* prompt, WCHAR* answer);

// Writes text as an error line to the host's log only (no box).
void LogError(const WCHAR* text);

// Reads the guards atomically.
int IsMoveGuardSet(void);
int IsDeleteGuardSet(void);
