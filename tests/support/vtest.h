// A small test framework for the Windows test programs.
// TEST(name) { ... } registers a test; CHECK/CHECK_EQ record failures and go on;
// REQUIRE stops the current test; VTestSkip marks it skipped. main() is in
// vtest_main.cpp: it refuses to run outside the test bench (bench_guard.h),
// runs every test (or those named on the command line) and prints
// "N passed, N failed, N skipped". A program whose tests were all skipped
// exits with VTestSkippedExitCode, which ctest reports as skipped.
#pragma once

#include <stdio.h>
#include <stdint.h>
#include <string.h>
#include <wchar.h>

struct VTestCase {
    const char* name;
    void (*run)(void);
    VTestCase* next;
};

void VTestRegister(VTestCase* testCase);
void VTestFail(const char* file, int line, const char* text);
int VTestCurrentFailed(void);
// Marks the current test skipped with the reason printed; the test should
// return then. A failure recorded in the same test still counts as failed.
void VTestSkip(const char* reason);

enum { VTestSkippedExitCode = 77 };
// The path of vantrel.dll under test, as given to the test program (converted
// from a Unix path to the Z: form when needed).
const wchar_t* VTestDllPath(void);
// A fresh folder for the current test, under the test program's scratch folder.
// Removed at the end of the run when every test passed.
const wchar_t* VTestScratchDir(void);

#define VTEST_CONCAT2(a, b) a##b
#define VTEST_CONCAT(a, b) VTEST_CONCAT2(a, b)

#define TEST(name)                                                   \
    static void name(void);                                          \
    static VTestCase VTEST_CONCAT(name, _case) = {#name, name, NULL}; \
    static struct VTEST_CONCAT(name, _reg) {                         \
        VTEST_CONCAT(name, _reg)() { VTestRegister(&VTEST_CONCAT(name, _case)); } \
    } VTEST_CONCAT(name, _reg_instance);                             \
    static void name(void)

#define CHECK(cond)                                                  \
    do {                                                             \
        if (!(cond)) VTestFail(__FILE__, __LINE__, "CHECK(" #cond ")"); \
    } while (0)

#define REQUIRE(cond)                                                \
    do {                                                             \
        if (!(cond)) {                                               \
            VTestFail(__FILE__, __LINE__, "REQUIRE(" #cond ")");     \
            return;                                                  \
        }                                                            \
    } while (0)

#define CHECK_EQ(a, b)                                               \
    do {                                                             \
        long long vtest_a = (long long)(a), vtest_b = (long long)(b); \
        if (vtest_a != vtest_b) {                                    \
            char vtest_text[512];                                    \
            snprintf(vtest_text, sizeof vtest_text, "CHECK_EQ(%s, %s): %lld != %lld", #a, #b, vtest_a, vtest_b); \
            VTestFail(__FILE__, __LINE__, vtest_text);               \
        }                                                            \
    } while (0)

// The texts are compared inside one call, so that temporaries such as
// text().c_str() live until the comparison is done.
void VTestCheckWstr(const wchar_t* a, const wchar_t* b, const char* aText, const char* bText, const char* file,
                    int line);
void VTestCheckStr(const char* a, const char* b, const char* aText, const char* bText, const char* file, int line);

#define CHECK_WSTR(a, b) VTestCheckWstr((a), (b), #a, #b, __FILE__, __LINE__)
#define CHECK_STR(a, b) VTestCheckStr((a), (b), #a, #b, __FILE__, __LINE__)
