/*
 * Starts a program through CreateProcessW and retries a short list of errors, with a bounded
 * number of attempts and a pause that grows between them.
 */
#include "test_process.h"

#include <stdio.h>

static const int StartAttempts = 5;

static int IsPassingStartError(DWORD error) {
    return error == ERROR_INTERNAL_ERROR || error == ERROR_NOT_ENOUGH_MEMORY || error == ERROR_OUTOFMEMORY ||
           error == ERROR_NO_SYSTEM_RESOURCES || error == ERROR_COMMITMENT_LIMIT;
}

BOOL VTestCreateProcess(const wchar_t* application, wchar_t* commandLine, SECURITY_ATTRIBUTES* processAttributes,
                        SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD flags, void* environment,
                        const wchar_t* folder, STARTUPINFOW* startup, PROCESS_INFORMATION* info) {
    DWORD error = 0;
    for (int attempt = 1; attempt <= StartAttempts; attempt++) {
        if (CreateProcessW(application, commandLine, processAttributes, threadAttributes, inheritHandles, flags,
                           environment, folder, startup, info)) {
            return TRUE;
        }
        // The code is read straight after the failed call, because printf and Sleep below may
        // change the thread's last error.
        error = GetLastError();
        if (!IsPassingStartError(error) || attempt == StartAttempts) break;
        printf("  starting %ls failed with %lu; trying again (%d of %d)\n", application ? application : L"(command)",
               (unsigned long)error, attempt + 1, StartAttempts);
        // The pauses are 500, 1000, 1500 and 2000 ms, so five failed attempts add 5 seconds. No
        // pause follows the fifth.
        Sleep(500 * attempt);
    }
    SetLastError(error);
    return FALSE;
}
