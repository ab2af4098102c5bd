// Shared pieces of the file-operation tests: a loaded DLL copy that knows one
// phone, local file helpers, and the wire layout of requests for exact
// comparisons with what the test phone received.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <stdint.h>
#include <functional>
#include <string>
#include <vector>

#include "test_files.h"
#include "test_host.h"
#include "test_phone.h"

// The phone every test remembers: its section, the plain code stored in the
// DLL copy's vantrel.ini and the key the test phone verifies with.
extern const wchar_t* const TestPhoneName;   // L"Pixel"
extern const char* const TestPhoneKey;       // "ABC123", from the stored "abc-123"

// Resets the recorder, loads a fresh DLL copy, initialises it with the
// callbacks in which and remembers TestPhoneName at address. Returns 1 on success.
int LoadHostWithPhone(TestHost* host, const char* address, int which = HostWithAll);

// A script for the test phone at address with one behaviour per handler;
// every behaviour greets as TestPhoneName and verifies TestPhoneKey.
TestPhoneScript PhoneScript(const char* address, TestPhoneHandler handler, void* context, int connections = 1);
void AddBehaviour(TestPhoneScript* script, TestPhoneHandler handler, void* context);

// What one call of the plug-in against the test phone gave: its result, how
// many connections the phone accepted and what it recorded on them.
struct PhoneRun {
    int result = -1;
    int accepted = -1;
    std::vector<TestPhoneRecord> records;
};
// Starts the test phone from script, makes the call and finishes the phone.
// A phone that does not start is a test failure, with result -1.
PhoneRun RunWithPhone(const TestPhoneScript& script, const std::function<int(void)>& call);

// The percentages of the progress calls recorded so far, in order.
std::vector<int> ProgressPercents(void);

// The Windows file time of a wire time (milliseconds since 1970).
uint64_t FileTimeOfWireTime(uint64_t ms);

// Local files.
std::wstring JoinPath(const std::wstring& folder, const std::wstring& name);
// 1 when the file at path reads back as exactly bytes.
int FileHolds(const std::wstring& path, const std::string& bytes);
// Names in folder that end in ".part".
std::vector<std::wstring> PartFiles(const std::wstring& folder);
// Size of a file without opening it (the download holds it without sharing);
// -1 when it does not exist.
long long FileSizeOf(const std::wstring& path);
uint64_t WriteTimeOf(const std::wstring& path);  // 0 when unreadable
int SetWriteTime(const std::wstring& path, uint64_t fileTime);
uint64_t NowFileTime(void);
// The temporary name a download on the calling thread uses for target.
std::wstring PartNameFor(const std::wstring& target);
// Creates nested folders under base so that base + the folders + "\" + fileName
// has exactly totalLength characters; returns that full path, or the empty
// text when it cannot be made. Folders are created through the "\\?\" form.
std::wstring MakeLongPath(const std::wstring& base, size_t totalLength, const std::wstring& fileName);
// The "\\?\" form of a drive path.
std::wstring Prefixed(const std::wstring& path);

// Deterministic content that differs from chunk to chunk.
std::string PatternBytes(size_t size, unsigned seed);

// The bytes of a request the test phone received, for comparisons with
// ones built from WireString and WireU64 (test_helpers.h).
std::string RequestBytes(const TestPhoneRecord& record);

// Polls until the file at path has at least size bytes; 1 when it did in time.
int WaitForFileSize(const std::wstring& path, long long size, DWORD timeoutMs);

// Makes the connection end with a reset, so that the client's next send fails.
void ResetConnection(SOCKET s);
