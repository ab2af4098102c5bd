// For white-box tests that link the plug-in's code in: the test host's
// recording callbacks and a fresh settings file set straight into the
// plug-in's process-wide state, and phones opened through that state.
#pragma once

#include <string>
#include <vector>

#include "plugin/path_model.h"
#include "test_host.h"
#include "test_phone.h"

enum { HostStatePluginNumber = 11 };

// Clears the process's record and sets pluginNumber and the callbacks
// selected by which (HostWith...) to the recording ones.
void HostAttachToState(int which = HostWithLog | HostWithRequest, int pluginNr = HostStatePluginNumber);
// Takes the callbacks out again and sets pluginNumber to 0.
void HostDetachFromState(void);
// Points the plug-in's settings path at path (cut to the buffer it has).
void SetSettingsPath(const std::wstring& path);
// Points the settings path at vantrel.ini in a fresh scratch folder of the
// current test and returns that path.
std::wstring FreshSettings(void);

// Remembers the phone name at address in the settings file (no code) and
// starts a test phone there that greets as name and verifies code, for
// connections connections. NULL when the phone cannot start.
TestPhone* StartRememberedPhone(const char* name, const char* address, const char* code, int connections = 1);

enum StateOpenKind { StateOpenOperation, StateOpenListing };

// What one open of a host path through the plug-in's state gave.
struct StateOpen {
    int connected;                      // a socket came back (closed since)
    char phonePath[PhonePathSize];      // "untouched" unless the open wrote it
    std::vector<std::wstring> lines;    // logged during the open
    std::vector<HostRequest> requests;  // texts asked and messages shown during the open
};

// Attaches the recording host, queues answers for its text requests, opens
// hostPath for an operation or a listing, takes what the host recorded,
// detaches it and closes the socket.
StateOpen OpenThroughState(StateOpenKind kind, const wchar_t* hostPath,
                           const std::vector<const wchar_t*>& answers = {});
