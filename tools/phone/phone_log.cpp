#include "phone_log.h"

#include <cstdarg>
#include <cstdio>
#include <ctime>

void LogLine(const char* format, ...) {
    char line[2048];
    va_list args;
    va_start(args, format);
    vsnprintf(line, sizeof line, format, args);
    va_end(args);
    // UTC with milliseconds, so that lines of phones in other time zones and
    // the PC's own log can be laid side by side.
    struct timespec now;
    clock_gettime(CLOCK_REALTIME, &now);
    struct tm parts;
    gmtime_r(&now.tv_sec, &parts);
    char stamp[40];
    strftime(stamp, sizeof stamp, "%Y-%m-%dT%H:%M:%S", &parts);
    // One stdio call per line: stdio locks the stream for each call, so lines of
    // concurrent connections never interleave.
    fprintf(stdout, "%s.%03ldZ %s\n", stamp, now.tv_nsec / 1000000, line);
    fflush(stdout);
}

void LogRequest(const char* peer, const char* verb, const std::string& shown, int status,
                const std::string& detail) {
    if (status == 0) {
        LogLine("%s %s %s -> ok%s%s", peer, verb, shown.c_str(), detail.empty() ? "" : ", ", detail.c_str());
    } else {
        LogLine("%s %s %s -> status %d: %s", peer, verb, shown.c_str(), status, detail.c_str());
    }
}
