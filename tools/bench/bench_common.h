// Pieces shared by the Windows bench programs: arguments, the clock, the
// process's memory figures and the result lines that scripts/bench.sh reads.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <stdint.h>
#include <string>
#include <vector>

// Arguments as UTF-16, without the program name.
std::vector<std::wstring> ReadArguments(void);
// Value of "--name=value" among the arguments, or fallback.
std::wstring OptionText(const std::vector<std::wstring>& args, const wchar_t* name, const wchar_t* fallback);
long long OptionNumber(const std::vector<std::wstring>& args, const wchar_t* name, long long fallback);
std::string Narrow(const std::wstring& text);

double NowSeconds(void);

struct MemoryFigures {
    uint64_t workingSet;
    uint64_t peakWorkingSet;
    uint64_t pagefile;
    uint64_t peakPagefile;
};
MemoryFigures ReadMemoryFigures(void);

// One result line: RESULT {"key": value, ...}, printed by ResultPrint.
struct ResultLine {
    std::string json;
};
void ResultText(ResultLine* line, const char* key, const char* value);
void ResultNumber(ResultLine* line, const char* key, double value);
void ResultInteger(ResultLine* line, const char* key, long long value);
void ResultList(ResultLine* line, const char* key, const std::vector<double>& values);
void ResultMemory(ResultLine* line, const char* prefix, const MemoryFigures& figures);
void ResultPrint(const ResultLine* line);

// Path "folder\name" with a number formatted into name (printf style).
std::wstring NumberedPath(const std::wstring& folder, const wchar_t* format, int number);
