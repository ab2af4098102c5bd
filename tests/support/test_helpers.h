// Small helpers every test program shares: text conversions, the wire
// layout of strings and numbers, a reference SHA-256, Windows Sockets
// start-up and settings files.
#pragma once

#include <winsock2.h>
#include <windows.h>
#include <stdint.h>
#include <string>

// UTF-8 to UTF-16 and back; empty when the conversion fails.
std::wstring Widen(const char* utf8);
std::string Narrow(const wchar_t* text);

// A wire string: two length bytes, big-endian, then the bytes.
std::string WireString(const std::string& text);
// A wire number: eight bytes, big-endian.
std::string WireU64(uint64_t value);

// SHA-256 of bytes in lower-case hex, from the platform's BCrypt (not the
// plug-in's own code); "(no hash)" when BCrypt fails.
std::string Sha256Hex(const std::string& bytes);

// Starts Windows Sockets 2.2 once for the process; 1 when it is started.
int WinsockStart(void);

// Creates an empty settings file in UTF-16 (the form the plug-in gives a new
// one), so that names outside the ANSI code page survive the test's writes.
int StartUnicodeSettings(const std::wstring& path);

// Points this program's import slots that hold from at to; returns how many
// there were. The plug-in's code is linked into each test program, so its
// calls of system functions go through these slots.
int SwapImport(FARPROC from, FARPROC to);
