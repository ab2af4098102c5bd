// Starting programs from test programs.
#pragma once

#include <windows.h>

// CreateProcessW with the same arguments, started again when it fails with
// an error that a loaded machine causes for a moment: under Wine a start can
// fail with ERROR_INTERNAL_ERROR (1359) or run short of memory or system
// resources. Tries a few times with a growing pause, then fails with the last
// error kept for GetLastError. Any other error fails at once.
BOOL VTestCreateProcess(const wchar_t* application, wchar_t* commandLine, SECURITY_ATTRIBUTES* processAttributes,
                        SECURITY_ATTRIBUTES* threadAttributes, BOOL inheritHandles, DWORD flags, void* environment,
                        const wchar_t* folder, STARTUPINFOW* startup, PROCESS_INFORMATION* info);
