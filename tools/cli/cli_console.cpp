/*
 * Moves text between the program and its standard streams, choosing on each call between the
 * console functions and plain byte I/O by whether the handle has a console mode. Formatted output
 * is built as UTF-8 and ends in CliWrite; line input goes through CliReadLine to a console reader
 * or a byte reader, and both give back UTF-16. Two statics last between calls: the interactive
 * override and the mark that no byte line has been read yet.
 */
#include "cli_console.h"

#include <windows.h>
#include <stdarg.h>
#include <stdio.h>

// Below zero there is no override and CliIsInteractive looks at the real input handle.
static int interactiveOverride = -1;
// Cleared by the first byte line, so a byte order mark is dropped only at the very start of the
// input.
static int firstLine = 1;

static HANDLE StreamHandle(int stream) {
    return GetStdHandle(stream == CliStderr ? STD_ERROR_HANDLE : STD_OUTPUT_HANDLE);
}

static int IsConsoleHandle(HANDLE handle) {
    DWORD mode;
    return handle != NULL && handle != INVALID_HANDLE_VALUE && GetConsoleMode(handle, &mode) != 0;
}

void CliConsoleStart(void) {
    SetConsoleOutputCP(CP_UTF8);
    SetConsoleCP(CP_UTF8);
}

int CliIsConsoleOutput(int stream) { return IsConsoleHandle(StreamHandle(stream)); }

int CliIsInteractive(void) {
    if (interactiveOverride >= 0) return interactiveOverride;
    return IsConsoleHandle(GetStdHandle(STD_INPUT_HANDLE));
}

void CliSetInteractive(int interactive) { interactiveOverride = interactive; }

std::string CliUtf8(const std::wstring& text) {
    if (text.empty()) return std::string();
    // The first call only measures. With an explicit length no terminator is counted, so n is
    // exactly the size of the result.
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), NULL, 0, NULL, NULL);
    if (n <= 0) return std::string();
    std::string result((size_t)n, '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), (int)text.size(), &result[0], n, NULL, NULL);
    return result;
}

std::wstring CliWide(const std::string& text) {
    if (text.empty()) return std::wstring();
    int n = MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), NULL, 0);
    if (n <= 0) return std::wstring();
    std::wstring result((size_t)n, L'\0');
    MultiByteToWideChar(CP_UTF8, 0, text.data(), (int)text.size(), &result[0], n);
    return result;
}

void CliWrite(int stream, const char* text, size_t length) {
    HANDLE handle = StreamHandle(stream);
    if (handle == NULL || handle == INVALID_HANDLE_VALUE || length == 0) return;
    if (IsConsoleHandle(handle)) {
        std::wstring wide = CliWide(std::string(text, length));
        DWORD written;
        WriteConsoleW(handle, wide.data(), (DWORD)wide.size(), &written, NULL);
        return;
    }
    // WriteFile may take less than offered, so the loop advances by what was written: 150000 bytes
    // go out as 65536, 65536 and 18928 when each write is complete. A failed or zero-byte write
    // drops the rest silently.
    while (length > 0) {
        DWORD written = 0;
        DWORD chunk = length > 65536 ? 65536 : (DWORD)length;
        if (!WriteFile(handle, text, chunk, &written, NULL) || written == 0) return;
        text += written;
        length -= written;
    }
}

static void WriteFormatted(int stream, const char* format, va_list args) {
    char small[1024];
    va_list copy;
    // Formatting uses up an argument list, so the first pass works on a copy and leaves args for
    // the second.
    va_copy(copy, args);
    int n = __mingw_vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (n < 0) return;
    // n leaves out the terminator: 1023 bytes still fit in small, 1024 take the larger buffer.
    if ((size_t)n < sizeof small) {
        CliWrite(stream, small, (size_t)n);
        return;
    }
    std::string large((size_t)n + 1, '\0');
    __mingw_vsnprintf(&large[0], large.size(), format, args);
    CliWrite(stream, large.data(), (size_t)n);
}

void CliOut(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteFormatted(CliStdout, format, args);
    va_end(args);
}

void CliErr(const char* format, ...) {
    va_list args;
    va_start(args, format);
    WriteFormatted(CliStderr, format, args);
    va_end(args);
}

// A line longer than one chunk is joined across reads until its line feed. If the input ends
// first, the text gathered so far still counts as a line.
static int ReadConsoleLine(HANDLE input, std::wstring* line) {
    line->clear();
    for (;;) {
        wchar_t chunk[256];
        DWORD got = 0;
        if (!ReadConsoleW(input, chunk, 256, &got, NULL) || got == 0) return !line->empty();
        for (DWORD i = 0; i < got; i++) {
            if (chunk[i] == L'\n') return 1;
            if (chunk[i] != L'\r') line->push_back(chunk[i]);
        }
    }
}

// Pipes and files carry UTF-8. Reads byte by byte so that nothing after the
// line end is taken from the input, which a later prompt may still need.
static int ReadByteLine(HANDLE input, std::wstring* line) {
    std::string bytes;
    int gotAny = 0;
    for (;;) {
        char c;
        DWORD got = 0;
        if (!ReadFile(input, &c, 1, &got, NULL) || got == 0) break;
        // Set by a bare line feed too, which tells an empty line from the end of the input.
        gotAny = 1;
        if (c == '\n') break;
        if (c != '\r') bytes.push_back(c);
    }
    if (firstLine && bytes.size() >= 3 && (unsigned char)bytes[0] == 0xEF && (unsigned char)bytes[1] == 0xBB &&
        (unsigned char)bytes[2] == 0xBF) {
        bytes.erase(0, 3);
    }
    firstLine = 0;
    *line = CliWide(bytes);
    return gotAny;
}

int CliReadLine(std::wstring* line) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    if (input == NULL || input == INVALID_HANDLE_VALUE) return 0;
    if (IsConsoleHandle(input)) return ReadConsoleLine(input, line);
    return ReadByteLine(input, line);
}

int CliReadSecretLine(std::wstring* line) {
    HANDLE input = GetStdHandle(STD_INPUT_HANDLE);
    DWORD mode = 0;
    if (input == NULL || input == INVALID_HANDLE_VALUE || !GetConsoleMode(input, &mode)) return CliReadLine(line);
    SetConsoleMode(input, mode & ~(DWORD)ENABLE_ECHO_INPUT);
    int got = ReadConsoleLine(input, line);
    // Restores the saved mode whether or not the read succeeded; otherwise later typing would stay
    // invisible.
    SetConsoleMode(input, mode);
    CliErr("\n");
    return got;
}

wchar_t CliAskLetter(const char* question) {
    CliErr("%s ", question);
    std::wstring answer;
    if (!CliReadLine(&answer)) {
        CliErr("\n");
        return 0;
    }
    size_t i = answer.find_first_not_of(L" \t");
    // A blank answer gives a line feed, distinct from the 0 of an ended input.
    if (i == std::wstring::npos) return L'\n';
    wchar_t c = answer[i];
    return c >= L'A' && c <= L'Z' ? (wchar_t)(c + 32) : c;
}
