// The check that keeps Wine test programs inside the test bench's network
// namespace. scripts/test.sh (and bench.sh, demo.sh) keep a listener on
// 127.0.0.1 inside the PC namespace for the whole run; it answers every
// connection with the run's token, and the port and token reach the programs
// in VANTREL_BENCH_PORT and VANTREL_BENCH_TOKEN. Wine makes its sockets in the
// wineserver, so that listener answers only a program whose wineserver runs
// inside the namespace: anywhere else the program would broadcast on the
// machine's real network. The check itself connects to 127.0.0.1 only, so it
// sends nothing off the machine wherever it runs.
#pragma once

#include <stddef.h>

// Exit code of a program that refused to run outside the bench.
enum { BenchRefusedExitCode = 2 };

// Returns 1 when the run's listener answered with the run's token; otherwise
// 0 with the reason in why.
int CheckInsideBench(char* why, size_t whySize);

// Ends the process with BenchRefusedExitCode and a message naming program
// unless CheckInsideBench succeeds. Checks once per process; later calls
// return at once.
void RequireInsideBench(const char* program);
