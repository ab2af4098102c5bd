// Opening a phone connection for a host path, with the remembered address
// and code, and rediscovery when the address no longer answers.
#pragma once

#include <winsock2.h>
#include "plugin/path_model.h"

// SplitPhonePath that writes one log line naming the phone and the reason
// when the part after the phone name is refused.
int SplitPhonePathOrLog(const WCHAR* hostPath, WCHAR phoneName[PhoneNameSize], char phonePath[PhonePathSize]);
SOCKET OpenPhone(const WCHAR* phoneName, int* outcome);
SOCKET OpenPhoneForOperation(const WCHAR* hostPath, char phonePath[PhonePathSize]);
SOCKET OpenPhoneForListing(const WCHAR* hostPath, char phonePath[PhonePathSize]);
