/*
 * Reads and writes whole files through the Win32 API, reporting success as 1 and failure as 0.
 */
#include "test_files.h"

// Replaces an existing file; empty bytes give an empty file and 1. After a failed write the part
// already written stays on disk.
int WriteBytes(const std::wstring& path, const std::string& bytes) {
    HANDLE file = CreateFileW(path.c_str(), GENERIC_WRITE, 0, NULL, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    size_t done = 0;
    int ok = 1;
    while (ok && done < bytes.size()) {
        // At most 1 MiB per call: 2.5 MiB goes out as 1, 1 and 0.5 MiB.
        DWORD chunk = (DWORD)(bytes.size() - done > (1u << 20) ? (1u << 20) : bytes.size() - done);
        DWORD written = 0;
        ok = WriteFile(file, bytes.data() + done, chunk, &written, NULL) && written == chunk;
        done += written;
    }
    CloseHandle(file);
    return ok;
}

int ReadBytes(const std::wstring& path, std::string* bytes) {
    // Full sharing lets the read succeed while another handle has the file open for writing or
    // deletion.
    HANDLE file = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, NULL,
                              OPEN_EXISTING, 0, NULL);
    if (file == INVALID_HANDLE_VALUE) return 0;
    bytes->clear();
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, NULL)) {
            CloseHandle(file);
            return 0;
        }
        // A successful read of 0 bytes marks the end of the file.
        if (got == 0) break;
        bytes->append(buffer, got);
    }
    CloseHandle(file);
    return 1;
}

// Folders count as well as files.
int PathExists(const std::wstring& path) { return GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES; }
