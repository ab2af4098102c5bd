/*
 * Turns byte counts, times and percentages into text for progress lines and closing summaries. A
 * progress line derives the bytes done from the percentage, the rate from those bytes and the
 * elapsed time, and the time left from the remaining bytes and the rate. Counts stay integers
 * until a size is printed.
 */
#include "cli_progress.h"

#include <stdio.h>

std::string CliFormatBytes(unsigned long long bytes) {
    static const char* const units[] = {"KiB", "MiB", "GiB", "TiB"};
    char text[32];
    if (bytes < 1024) {
        snprintf(text, sizeof text, "%llu B", bytes);
        return text;
    }
    double value = (double)bytes / 1024.0;
    int unit = 0;
    // The unit limit keeps the index inside the table, so anything larger stays in TiB.
    while (value >= 1024.0 && unit < 3) {
        value /= 1024.0;
        unit++;
    }
    snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

std::string CliFormatDuration(unsigned long long seconds) {
    char text[32];
    if (seconds >= 100ULL * 3600) return "-";
    if (seconds >= 3600) {
        snprintf(text, sizeof text, "%llu:%02llu:%02llu", seconds / 3600, seconds / 60 % 60, seconds % 60);
    } else {
        snprintf(text, sizeof text, "%llu:%02llu", seconds / 60, seconds % 60);
    }
    return text;
}

unsigned long long CliRate(unsigned long long bytes, unsigned long elapsedMs) {
    if (elapsedMs == 0) return 0;
    // In two steps, so that a 64-bit byte count times 1000 cannot overflow.
    return bytes / elapsedMs * 1000 + bytes % elapsedMs * 1000 / elapsedMs;
}

std::string CliFormatProgress(int percent, const CliProgressState& state) {
    if (percent < 0) percent = 0;
    if (percent > 100) percent = 100;
    char head[32];
    snprintf(head, sizeof head, "%3d%%", percent);
    std::string line = head;
    if (state.sizeKnown) {
        // Split at 100 so that size times percent cannot overflow: 250 bytes at 50 percent give 2
        // * 50 + 50 * 50 / 100 = 125. As percent is at most 100, done cannot exceed size and the
        // subtraction below cannot wrap.
        unsigned long long done = state.size / 100 * (unsigned long long)percent +
                                  state.size % 100 * (unsigned long long)percent / 100;
        unsigned long long rate = CliRate(done, state.elapsedMs);
        line += "  " + CliFormatBytes(done) + " / " + CliFormatBytes(state.size);
        // A rate of 0 would divide by zero in the time left.
        if (rate > 0) {
            line += "  " + CliFormatBytes(rate) + "/s  " + CliFormatDuration((state.size - done) / rate) + " left";
        }
    }
    if (state.total > 0) {
        char count[48];
        snprintf(count, sizeof count, "  [%d/%d]", state.index, state.total);
        line += count;
    }
    return line + "  " + state.name;
}

std::string CliFormatSummary(int files, unsigned long long bytes, unsigned long elapsedMs) {
    char text[160];
    snprintf(text, sizeof text, "%d file%s, %s in %lu.%lu s (%s/s)", files, files == 1 ? "" : "s",
             CliFormatBytes(bytes).c_str(), elapsedMs / 1000, elapsedMs % 1000 / 100,
             CliFormatBytes(CliRate(bytes, elapsedMs)).c_str());
    return text;
}
