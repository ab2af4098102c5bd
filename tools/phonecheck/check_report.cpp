/*
 * Gathers the problems of one check, turns them into its printed line and counts the outcome in
 * three counters shared by the run, so ReportSummary must come after the last ReportCheck.
 */
#include "check_report.h"

#include <cstdarg>
#include <cstdio>

static int passed, failed, skipped;

void Problem(CheckResult* result, const char* format, ...) {
    // Longer texts are cut to 1023 characters.
    char text[1024];
    va_list args;
    va_start(args, format);
    vsnprintf(text, sizeof text, format, args);
    va_end(args);
    result->problems.push_back(text);
}

void ReportCheck(const char* name, const CheckResult& result) {
    // A skip reason takes precedence over recorded problems.
    if (!result.skipped.empty()) {
        skipped++;
        printf("SKIP %s: %s\n", name, result.skipped.c_str());
    } else if (result.problems.empty()) {
        passed++;
        printf("PASS %s%s%s\n", name, result.detail.empty() ? "" : ": ", result.detail.c_str());
    } else {
        failed++;
        std::string all;
        for (const std::string& p : result.problems) all += (all.empty() ? "" : "; ") + p;
        printf("FAIL %s: %s\n", name, all.c_str());
    }
    fflush(stdout);
}

int ReportSummary() {
    printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
    return failed;
}
