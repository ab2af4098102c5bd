// Names that Windows cannot hold as a file or folder name.
#pragma once

#include <windows.h>

// True for a name that a Windows file function would not take as the name of
// one ordinary file: it holds one of < > : " | ? * or a character below 32,
// it ends in a dot or a space, or it is a reserved device name (CON, PRN,
// AUX, NUL, COM1 to COM9, LPT1 to LPT9, in any letter case), alone or with an
// extension. Such a name would reach an alternate data stream, another name
// or a device instead.
int IsNameWindowsCannotHold(const WCHAR* name);

// True when the last component of a local path (after its last backslash or
// slash) is such a name. The host or a script may pass one as the target of a
// download or the source of an upload; it is refused before any file call.
int IsLocalNameRefused(const WCHAR* localPath);
