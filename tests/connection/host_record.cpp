/*
 * Plays the host for tests: its log and request callbacks store what the plug-in passes to them,
 * and text requests are answered from a queue. StartHostRecording empties the lists before it
 * installs the callbacks, so answers must be queued after it. StopHostRecording removes the
 * callbacks but keeps the lists readable. One critical section guards the lists, and the readers
 * return copies made under it.
 */
#include "host_record.h"

#include "plugin/plugin_state.h"

enum { RecordPluginNumber = 11 };

static CRITICAL_SECTION recordLock;
// Its constructor prepares the lock during static initialisation, before a test can record
// anything.
static struct RecordLockInit {
    RecordLockInit() { InitializeCriticalSection(&recordLock); }
} recordLockInit;
static std::vector<std::wstring> logLines;
static std::vector<int> logTypes;
static std::vector<RecordedRequest> requests;
static std::vector<std::wstring> answers;

static void WINAPI RecordLog(int pluginNr, int messageType, WCHAR* text) {
    EnterCriticalSection(&recordLock);
    logLines.push_back(text ? text : L"(null)");
    // One entry per log line, so both lists keep matching indexes.
    logTypes.push_back(pluginNr == RecordPluginNumber ? messageType : -1);
    LeaveCriticalSection(&recordLock);
}

static BOOL WINAPI RecordRequest(int pluginNr, int requestType, WCHAR* title, WCHAR* text, WCHAR* returned,
                                 int maxLength) {
    EnterCriticalSection(&recordLock);
    RecordedRequest r = {requestType, title ? title : L"(null)", text ? text : L"(null)", maxLength};
    requests.push_back(r);
    BOOL confirmed = FALSE;
    // A message request takes no answer from the queue and returns FALSE.
    if (requestType == RequestTypeText && !answers.empty()) {
        // Cuts an answer that is too long to maxLength - 1 characters and terminates it.
        lstrcpynW(returned, answers.front().c_str(), maxLength);
        answers.erase(answers.begin());
        confirmed = TRUE;
    }
    LeaveCriticalSection(&recordLock);
    return confirmed;
}

void StartHostRecording(int withRequest) {
    EnterCriticalSection(&recordLock);
    logLines.clear();
    logTypes.clear();
    requests.clear();
    answers.clear();
    LeaveCriticalSection(&recordLock);
    pluginNumber = RecordPluginNumber;
    logCallback = RecordLog;
    requestCallback = withRequest ? RecordRequest : NULL;
}

void StopHostRecording(void) {
    logCallback = NULL;
    requestCallback = NULL;
    pluginNumber = 0;
}

std::vector<std::wstring> RecordedLogLines(void) {
    EnterCriticalSection(&recordLock);
    std::vector<std::wstring> copy = logLines;
    LeaveCriticalSection(&recordLock);
    return copy;
}

std::vector<int> RecordedLogTypes(void) {
    EnterCriticalSection(&recordLock);
    std::vector<int> copy = logTypes;
    LeaveCriticalSection(&recordLock);
    return copy;
}

std::vector<RecordedRequest> RecordedRequests(void) {
    EnterCriticalSection(&recordLock);
    std::vector<RecordedRequest> copy = requests;
    LeaveCriticalSection(&recordLock);
    return copy;
}

void QueueAnswer(const wchar_t* answer) {
    EnterCriticalSection(&recordLock);
    answers.push_back(answer);
    LeaveCriticalSection(&recordLock);
}
