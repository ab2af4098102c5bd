// Progress lines and summaries of transfers, as text. Pure formatting: the
// state behind them lives in cli_host.
#pragma once

#include <string>

// What is known about the file being copied and the command it belongs to.
struct CliProgressState {
    std::string name;              // shown name (UTF-8)
    unsigned long long size;       // bytes of the file
    int sizeKnown;                 // size came from a listing or the local file
    int index;                     // 1-based number of this file in a recursive copy
    int total;                     // files of the recursive copy; 0 for a single file
    unsigned long elapsedMs;       // since this file began
};

// "1.5 KiB", "23.4 MiB", "512 B".
std::string CliFormatBytes(unsigned long long bytes);

// "0:07", "1:02:03", or "-" when not known.
std::string CliFormatDuration(unsigned long long seconds);

// Bytes per second over elapsedMs, 0 when no time has passed.
unsigned long long CliRate(unsigned long long bytes, unsigned long elapsedMs);

// One progress line: percent, bytes done and total, rate, time left, the
// file count of a recursive copy, and the name. Without a known size the
// bytes, rate and time left are left out.
std::string CliFormatProgress(int percent, const CliProgressState& state);

// The closing line of a command: files, bytes, time and average rate.
std::string CliFormatSummary(int files, unsigned long long bytes, unsigned long elapsedMs);
