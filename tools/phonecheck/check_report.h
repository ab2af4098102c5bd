// The checker's output: one line per check, PASS, FAIL or SKIP, with what
// was seen.
#pragma once
#include <string>
#include <vector>

struct CheckResult {
    std::vector<std::string> problems;  // empty: the check passed
    std::string detail;                 // what was seen, for the line
    std::string skipped;                // set: the check did not run, and why
};

// Adds a problem (printf-style).
void Problem(CheckResult* result, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Prints the line of a finished check and counts it.
void ReportCheck(const char* name, const CheckResult& result);

// "N passed, M failed, K skipped"; returns the number of failures.
int ReportSummary();
