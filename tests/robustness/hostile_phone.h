// The phone that plays a hostile case: the case's greeting, proofs and reply
// bytes, cut where the case says, and a second connection for the delete of
// a moving download.
#pragma once

#include "hostile_case.h"
#include "test_phone.h"

// Starts listening at the worker's address; NULL when the phone could not
// start. The case must outlive the phone (TestPhoneFinish).
TestPhone* StartHostilePhone(const HostileWorker& w, const HostileCase& c);
