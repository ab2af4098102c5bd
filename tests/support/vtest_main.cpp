/*
 * Runs the registered tests one after another and turns their outcomes into printed lines and an
 * exit code. Tests enter a linked list while static objects are constructed, before main starts.
 * The check functions report through VTestFail, which only sets a flag, and main clears that flag
 * before a test and reads it afterwards. The flags and path buffers are plain file-level variables
 * without locking.
 */
#include "vtest.h"

#include <windows.h>
#include <stdlib.h>

#include "bench_guard.h"

// Both pointers start as constants, so they are ready before the constructors that TEST creates
// call VTestRegister, whichever source file is initialised first.
static VTestCase* firstCase = NULL;
static VTestCase* lastCase = NULL;
static int currentFailed = 0;
static int currentSkipped = 0;
static wchar_t dllPath[MAX_PATH * 2];
static wchar_t scratchRoot[MAX_PATH];
static wchar_t scratchDir[MAX_PATH];
static int scratchCounter = 0;

// Appends at the tail, so the tests of one source file run in the order they are written. The node
// is linked in, not copied, and must live until main ends; TEST makes it static for that.
void VTestRegister(VTestCase* testCase) {
    if (lastCase == NULL) {
        firstCase = testCase;
    } else {
        lastCase->next = testCase;
    }
    lastCase = testCase;
}

// Does not stop the test: REQUIRE returns by itself after calling this. A path without a forward
// slash is printed whole.
void VTestFail(const char* file, int line, const char* text) {
    const char* base = strrchr(file, '/');
    printf("  FAIL %s:%d: %s\n", base ? base + 1 : file, line, text);
    fflush(stdout);
    currentFailed = 1;
}

int VTestCurrentFailed(void) { return currentFailed; }

void VTestSkip(const char* reason) {
    printf("  skipped: %s\n", reason);
    currentSkipped = 1;
}

// NULL never matches, not even another NULL, so a check on two missing texts fails.
void VTestCheckWstr(const wchar_t* a, const wchar_t* b, const char* aText, const char* bText, const char* file,
                    int line) {
    if (a != NULL && b != NULL && wcscmp(a, b) == 0) return;
    char text[1200];
    snprintf(text, sizeof text, "CHECK_WSTR(%s, %s): \"%.500ls\" != \"%.500ls\"", aText, bText, a ? a : L"(null)",
             b ? b : L"(null)");
    VTestFail(file, line, text);
}

void VTestCheckStr(const char* a, const char* b, const char* aText, const char* bText, const char* file, int line) {
    if (a != NULL && b != NULL && strcmp(a, b) == 0) return;
    // Two values of up to 500 characters leave under 200 for the expressions and fixed words;
    // snprintf cuts off what does not fit.
    char text[1200];
    snprintf(text, sizeof text, "CHECK_STR(%s, %s): \"%.500s\" != \"%.500s\"", aText, bText, a ? a : "(null)",
             b ? b : "(null)");
    VTestFail(file, line, text);
}

// The text is empty unless --dll= came as the first argument.
const wchar_t* VTestDllPath(void) { return dllPath; }

// Each call makes a new folder and overwrites the one shared buffer, so a pointer from an earlier
// call then shows the new path. A test that needs its folder twice should call once and keep the
// result. The counter runs on across tests: t1, t2, t3.
const wchar_t* VTestScratchDir(void) {
    scratchCounter++;
    _snwprintf(scratchDir, MAX_PATH, L"%ls\\t%d", scratchRoot, scratchCounter);
    // _snwprintf writes no terminator when the text fills the buffer.
    scratchDir[MAX_PATH - 1] = 0;
    CreateDirectoryW(scratchDir, NULL);
    return scratchDir;
}

// For example, /tmp/a/x.dll becomes Z:/tmp/a/x.dll and then Z:\tmp\a\x.dll. A path that does not
// start with a slash only has its slashes turned.
static void SetDllPath(const char* given) {
    // ctest hands over Unix paths; Wine reaches them through Z:.
    char converted[MAX_PATH * 2];
    if (given[0] == '/') {
        snprintf(converted, sizeof converted, "Z:%s", given);
    } else {
        snprintf(converted, sizeof converted, "%s", given);
    }
    for (char* p = converted; *p; p++) {
        if (*p == '/') *p = '\\';
    }
    MultiByteToWideChar(CP_UTF8, 0, converted, -1, dllPath, MAX_PATH * 2);
}

// Works depth first, because RemoveDirectoryW removes only an empty folder.
static void RemoveTree(const wchar_t* folder) {
    wchar_t pattern[MAX_PATH * 2];
    _snwprintf(pattern, MAX_PATH * 2, L"%ls\\*", folder);
    WIN32_FIND_DATAW data;
    HANDLE find = FindFirstFileW(pattern, &data);
    if (find != INVALID_HANDLE_VALUE) {
        do {
            if (wcscmp(data.cFileName, L".") == 0 || wcscmp(data.cFileName, L"..") == 0) continue;
            wchar_t child[MAX_PATH * 2];
            _snwprintf(child, MAX_PATH * 2, L"%ls\\%ls", folder, data.cFileName);
            if (data.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) {
                RemoveTree(child);
            } else {
                // DeleteFileW refuses a read-only file, so the attributes are reset first.
                SetFileAttributesW(child, FILE_ATTRIBUTE_NORMAL);
                DeleteFileW(child);
            }
        } while (FindNextFileW(find, &data));
        // The search handle must be closed before the folder is removed, since an open one keeps
        // the folder in use.
        FindClose(find);
    }
    RemoveDirectoryW(folder);
}

int main(int argc, char** argv) {
    // Without buffering, the lines printed before a crash still reach the log.
    setvbuf(stdout, NULL, _IONBF, 0);
    // Before anything else: outside the bench a test would reach the real network.
    const char* program = argc > 0 ? argv[0] : "test";
    for (const char* p = program; *p; p++) {
        if (*p == '\\' || *p == '/') program = p + 1;
    }
    RequireInsideBench(program);
    int firstName = 1;
    if (argc > 1 && strncmp(argv[1], "--dll=", 6) == 0) {
        SetDllPath(argv[1] + 6);
        firstName = 2;
    }
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW ends its path with a backslash, so none is added. The process id keeps programs
    // running at the same time apart.
    _snwprintf(scratchRoot, MAX_PATH, L"%lsvtest-%lu", temp, (unsigned long)GetCurrentProcessId());
    scratchRoot[MAX_PATH - 1] = 0;
    CreateDirectoryW(scratchRoot, NULL);

    int passed = 0, failed = 0, skipped = 0;
    for (VTestCase* c = firstCase; c != NULL; c = c->next) {
        if (argc > firstName) {
            int wanted = 0;
            for (int i = firstName; i < argc; i++) {
                if (strcmp(argv[i], c->name) == 0) wanted = 1;
            }
            if (!wanted) continue;
        }
        currentFailed = 0;
        currentSkipped = 0;
        DWORD start = GetTickCount();
        c->run();
        // Unsigned subtraction stays right when the tick count wraps to zero during a test.
        DWORD took = GetTickCount() - start;
        if (currentFailed) {
            failed++;
            printf("FAILED %s (%lu ms)\n", c->name, (unsigned long)took);
        } else if (currentSkipped) {
            skipped++;
            printf("skip   %s\n", c->name);
        } else {
            passed++;
            printf("ok     %s (%lu ms)\n", c->name, (unsigned long)took);
        }
    }
    if (failed == 0) RemoveTree(scratchRoot);
    printf("%d passed, %d failed, %d skipped\n", passed, failed, skipped);
    // A failure outranks the rest. With 3 skipped and 0 passed the skip code is returned; with 3
    // skipped and 1 passed, 0.
    if (failed > 0) return 1;
    // Only when nothing ran at all: a program with a passed test has passed.
    if (skipped > 0 && passed == 0) return VTestSkippedExitCode;
    return 0;
}
