// Recording host callbacks set straight into the plug-in's state, for
// white-box tests of code that logs, shows messages and asks for text.
#pragma once

#include <string>
#include <vector>

struct RecordedRequest {
    int type;            // 0: text asked, 8: message shown
    std::wstring title;
    std::wstring text;
    int maxLength;
};

// Sets pluginNumber, logCallback and requestCallback (withRequest) to
// recorders and clears what they recorded.
void StartHostRecording(int withRequest = 1);
void StopHostRecording(void);
std::vector<std::wstring> RecordedLogLines(void);
std::vector<int> RecordedLogTypes(void);  // -1 where the plug-in number was wrong
std::vector<RecordedRequest> RecordedRequests(void);
// Answers for text requests, in order; once they run out, requests are cancelled.
void QueueAnswer(const wchar_t* answer);
