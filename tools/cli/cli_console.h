// Text in and out of the command-line host: UTF-8 on pipes and files,
// UTF-16 through the console functions on a console.
#pragma once

#include <string>

enum { CliStdout = 0, CliStderr = 1 };

// Sets the console code pages to UTF-8 and notes which streams are consoles.
void CliConsoleStart(void);

// Nonzero when the stream writes to a console (then progress redraws in place).
int CliIsConsoleOutput(int stream);

// Nonzero when standard input is a console a person can type into.
int CliIsInteractive(void);
// Overrides the answer of CliIsInteractive (for tests).
void CliSetInteractive(int interactive);

// Writes UTF-8 text. The format follows printf; wide texts go through CliUtf8.
void CliOut(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void CliErr(const char* format, ...) __attribute__((format(gnu_printf, 1, 2)));
void CliWrite(int stream, const char* text, size_t length);

// Reads one line from standard input without its line end. Returns 0 at the
// end of the input or when reading fails.
int CliReadLine(std::wstring* line);

// Reads one line like CliReadLine, but on a console without echo, so that a
// pairing code never shows on the screen; a line end is echoed afterwards.
int CliReadSecretLine(std::wstring* line);

// Asks a question on a console and returns the first letter of the answer in
// lower case ('y', 'n', ...), or 0 when the input ended. Only for consoles:
// callers decide first what a script gets.
wchar_t CliAskLetter(const char* question);

// Conversions between UTF-16 and UTF-8; unconvertible input gives "".
std::string CliUtf8(const std::wstring& text);
std::wstring CliWide(const std::string& text);
