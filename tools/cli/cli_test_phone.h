// Runs the phone simulator (vantrel-phone, a native program) from a Windows
// test program under Wine, on a loopback address of the test namespace.
// Wine hands out no handle for a native child, so the simulator writes its
// process id to a file and is stopped by that id.
#pragma once

#include <string>

struct SimPhone {
    std::string name;
    std::string code;
    std::string address;
    std::wstring root;     // the folder it serves, as a Windows path
    std::wstring logPath;  // its log: one line per request
    std::string pid;       // its process id, as text; empty when not running
};

// The Unix form of a Windows path (through Wine's own conversion).
std::string UnixPathOf(const std::wstring& windowsPath);

// Starts the simulator serving root and waits until it listens. Returns 0
// (with a line on stdout) when it does not start.
int StartSimPhone(SimPhone* phone, const std::string& name, const std::string& code, const std::string& address,
                  const std::wstring& root);
void StopSimPhone(SimPhone* phone);

// Runs one shell line natively, without waiting for it (Wine gives no
// handle to wait on). For names a Windows file call must never see, such as
// a file named nul.
int RunNativeLine(const std::string& line);

// Runs one shell line natively inside folder and waits until it has
// finished. Returns 0 when it failed or did not finish within 30 s.
int RunNativeLineIn(const std::wstring& folder, const std::string& line);

// Lines of the simulator's log that contain text.
int CountLogLines(const SimPhone* phone, const std::string& text);
