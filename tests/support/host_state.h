// For white-box tests that link the plug-in's code in: the test host's
// recording callbacks and a fresh settings file set straight into the
// plug-in's process-wide state.
#pragma once

#include <string>

#include "test_host.h"

enum { HostStatePluginNumber = 11 };

// Clears the process's record and sets pluginNumber and the callbacks
// selected by which (HostWith...) to the recording ones.
void HostAttachToState(int which = HostWithLog | HostWithRequest, int pluginNr = HostStatePluginNumber);
// Takes the callbacks out again and sets pluginNumber to 0.
void HostDetachFromState(void);
// Points the settings path at vantrel.ini in a fresh scratch folder of the
// current test and returns that path.
std::wstring FreshSettings(void);
