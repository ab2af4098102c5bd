// A phone with generated folders for the big-folder tests, and the listing
// that checks the generated entries.
#pragma once

#include "robust_support.h"
#include "test_phone.h"

// The phone listens on address; each program has its own.
TestPhone* StartBigPhone(const char* address);
int LoadBigHost(TestHost* host, int pluginNr);
// Lists path; returns the number of entries or -(last error). With check,
// every entry must be the generated "entry_<i>.dat" of size i, in order;
// wrong counts those that are not.
long ListGenerated(TestHost* host, const wchar_t* path, int check, long* wrong);
