// Whole local files for the tests.
#pragma once

#include <windows.h>
#include <string>

int WriteBytes(const std::wstring& path, const std::string& bytes);
// Returns 1 and fills bytes when the file could be read to its end.
int ReadBytes(const std::wstring& path, std::string* bytes);
int PathExists(const std::wstring& path);
