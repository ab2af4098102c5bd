/*
 * Supplies the bench programs with option parsing, a clock, memory figures and a builder for
 * one-line JSON results. A result line grows as text: the first key opens the object, later keys
 * add a comma, and printing adds the closing brace. Keys are written as given, so callers must
 * pass names that need no escaping.
 */
#include "bench_common.h"

#include <psapi.h>
#include <shellapi.h>
#include <stdio.h>
#include <stdlib.h>
#include <wchar.h>

// CommandLineToArgvW returns one block, freed by a single LocalFree once the strings are copied.
// If it fails, the list is empty and options take their fallbacks.
std::vector<std::wstring> ReadArguments(void) {
    std::vector<std::wstring> args;
    int count = 0;
    LPWSTR* list = CommandLineToArgvW(GetCommandLineW(), &count);
    if (!list) return args;
    for (int i = 1; i < count; i++) args.push_back(list[i]);
    LocalFree(list);
    return args;
}

// The first match wins. The prefix includes the equals sign, so "dir" does not match --dirs=x. An
// option given as --dir= returns empty text, not the fallback.
std::wstring OptionText(const std::vector<std::wstring>& args, const wchar_t* name, const wchar_t* fallback) {
    std::wstring prefix = std::wstring(L"--") + name + L"=";
    for (const std::wstring& arg : args) {
        if (arg.compare(0, prefix.size(), prefix) == 0) return arg.substr(prefix.size());
    }
    return fallback ? fallback : L"";
}

// An absent option and an empty one both give the fallback. Parsing stops at the first character
// that is not a digit: 12x gives 12, and x gives 0.
long long OptionNumber(const std::vector<std::wstring>& args, const wchar_t* name, long long fallback) {
    std::wstring text = OptionText(args, name, L"");
    if (text.empty()) return fallback;
    return _wcstoi64(text.c_str(), nullptr, 10);
}

// The first conversion call measures and the second fills. The length is passed explicitly, so no
// terminator is counted in the result.
std::string Narrow(const std::wstring& text) {
    if (text.empty()) return std::string();
    int size = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), nullptr, 0, nullptr, nullptr);
    std::string out((size_t)(size > 0 ? size : 0), '\0');
    if (size > 0) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), (int)text.size(), &out[0], size, nullptr, nullptr);
    return out;
}

// Only differences between two readings mean anything. The frequency is fixed while the system
// runs, so it is asked for once.
double NowSeconds(void) {
    static LARGE_INTEGER frequency;
    if (frequency.QuadPart == 0) QueryPerformanceFrequency(&frequency);
    LARGE_INTEGER now;
    QueryPerformanceCounter(&now);
    return (double)now.QuadPart / (double)frequency.QuadPart;
}

// The figures stay zero if the query fails.
MemoryFigures ReadMemoryFigures(void) {
    MemoryFigures figures = {0, 0, 0, 0};
    PROCESS_MEMORY_COUNTERS counters;
    ZeroMemory(&counters, sizeof counters);
    counters.cb = sizeof counters;
    if (GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) {
        figures.workingSet = counters.WorkingSetSize;
        figures.peakWorkingSet = counters.PeakWorkingSetSize;
        figures.pagefile = counters.PagefileUsage;
        figures.peakPagefile = counters.PeakPagefileUsage;
    }
    return figures;
}

static void ResultKey(ResultLine* line, const char* key) {
    line->json += line->json.empty() ? "{" : ", ";
    line->json += "\"";
    line->json += key;
    line->json += "\": ";
}

void ResultText(ResultLine* line, const char* key, const char* value) {
    ResultKey(line, key);
    line->json += "\"";
    for (const char* p = value; *p; p++) {
        if (*p == '"' || *p == '\\') line->json += '\\';
        // Control characters are dropped. Without the unsigned cast, UTF-8 bytes above 0x7F could
        // compare as negative and be dropped too.
        if ((unsigned char)*p >= 0x20) line->json += *p;
    }
    line->json += "\"";
}

void ResultNumber(ResultLine* line, const char* key, double value) {
    char text[64];
    snprintf(text, sizeof text, "%.9g", value);
    ResultKey(line, key);
    line->json += text;
}

void ResultInteger(ResultLine* line, const char* key, long long value) {
    char text[32];
    snprintf(text, sizeof text, "%lld", value);
    ResultKey(line, key);
    line->json += text;
}

// The values 0.5 and 0.25 give [0.5, 0.25], and no values give [].
void ResultList(ResultLine* line, const char* key, const std::vector<double>& values) {
    ResultKey(line, key);
    line->json += "[";
    char text[64];
    for (size_t i = 0; i < values.size(); i++) {
        snprintf(text, sizeof text, i ? ", %.9g" : "%.9g", values[i]);
        line->json += text;
    }
    line->json += "]";
}

void ResultMemory(ResultLine* line, const char* prefix, const MemoryFigures& figures) {
    std::string key(prefix);
    ResultInteger(line, (key + "_ws").c_str(), (long long)figures.workingSet);
    ResultInteger(line, (key + "_peak_ws").c_str(), (long long)figures.peakWorkingSet);
    ResultInteger(line, (key + "_pagefile").c_str(), (long long)figures.pagefile);
    ResultInteger(line, (key + "_peak_pagefile").c_str(), (long long)figures.peakPagefile);
}

// The brace is added only in the output, so the line itself stays open and could take more keys.
void ResultPrint(const ResultLine* line) {
    printf("RESULT %s}\n", line->json.empty() ? "{" : line->json.c_str());
    fflush(stdout);
}

// The name is cut at 63 characters. Number 7 with f%04d.bin gives folder\f0007.bin.
std::wstring NumberedPath(const std::wstring& folder, const wchar_t* format, int number) {
    wchar_t name[64];
    _snwprintf(name, 63, format, number);
    name[63] = 0;
    return folder + L"\\" + name;
}
