/*
 * Reads the system-wide handle table through ntdll, keeps the entries of this process, and turns
 * the difference between two such readings into printable lines. DescribeNewHandles compares a
 * census taken earlier with a later one and queries each new handle itself, so those handles must
 * still be open. The ntdll functions are looked up at run time; a failed lookup gives an empty
 * census or the kind "?". The settled count works apart from this and polls just the number of
 * handles.
 */
#include "handle_census.h"

#include "robust_support.h"

#include <stdio.h>
#include <stdlib.h>

#include <algorithm>

typedef LONG(NTAPI* QuerySystemInformation)(ULONG, PVOID, ULONG, PULONG);
typedef LONG(NTAPI* QueryObject)(HANDLE, ULONG, PVOID, ULONG, PULONG);
enum { SystemHandleInformationClass = 16, ObjectTypeInformationClass = 2, StatusLengthMismatch = (LONG)0xC0000004 };

struct SystemHandleEntry {
    ULONG ownerPid;
    BYTE objectType;
    BYTE flags;
    USHORT handle;
    PVOID object;
    ULONG access;
};

// entries is declared with one element, but count elements lie there in the buffer.
struct SystemHandleTable {
    ULONG count;
    SystemHandleEntry entries[1];
};

struct CountedText {
    USHORT length;
    USHORT maximumLength;
    PWSTR buffer;
};

static FARPROC NtFunction(const char* name) { return GetProcAddress(GetModuleHandleW(L"ntdll.dll"), name); }

std::vector<HandleRecord> TakeHandleCensus(void) {
    std::vector<HandleRecord> records;
    QuerySystemInformation query = (QuerySystemInformation)(void*)NtFunction("NtQuerySystemInformation");
    if (query == NULL) return records;
    ULONG size = 1 << 16;
    for (int attempt = 0; attempt < 8; attempt++) {
        std::vector<char> buffer(size);
        ULONG needed = 0;
        LONG status = query(SystemHandleInformationClass, buffer.data(), size, &needed);
        if (status == 0) {
            const SystemHandleTable* table = (const SystemHandleTable*)buffer.data();
            DWORD pid = GetCurrentProcessId();
            for (ULONG i = 0; i < table->count; i++) {
                if (table->entries[i].ownerPid != pid) continue;
                HandleRecord record = {table->entries[i].handle, table->entries[i].objectType};
                records.push_back(record);
            }
            return records;
        }
        if (status != StatusLengthMismatch) return records;
        // The table covers every process and can grow between two calls, so the reported size gets
        // 4096 bytes of slack. Without a larger report the size doubles, from 64 KiB to at most 8
        // MiB on the eighth attempt.
        size = needed > size ? needed + 4096 : size * 2;
    }
    return records;
}

static std::string KindOf(HANDLE handle) {
    QueryObject query = (QueryObject)(void*)NtFunction("NtQueryObject");
    if (query == NULL) return "?";
    alignas(8) char buffer[1024];
    ULONG got = 0;
    if (query(handle, ObjectTypeInformationClass, buffer, sizeof buffer, &got) != 0) return "?";
    const CountedText* name = (const CountedText*)buffer;
    std::string kind;
    // length counts bytes, so "File" has length 8 and gives four characters.
    for (USHORT i = 0; i < name->length / 2; i++) kind += (char)(name->buffer[i] < 128 ? name->buffer[i] : '?');
    return kind;
}

std::string DescribeNewHandles(const std::vector<HandleRecord>& before, const std::vector<HandleRecord>& after) {
    std::string lines;
    int listed = 0, unlisted = 0;
    for (const HandleRecord& a : after) {
        int known = 0;
        // Handle values are reused after a close, so a known value with another type counts as
        // new.
        for (const HandleRecord& b : before) known = known || (b.value == a.value && b.typeIndex == a.typeIndex);
        if (known) continue;
        if (listed >= 40) {
            unlisted++;
            continue;
        }
        listed++;
        HANDLE handle = (HANDLE)(ULONG_PTR)a.value;
        char line[800];
        WCHAR path[512] = L"";
        DWORD fileType = GetFileType(handle);
        if (GetFinalPathNameByHandleW(handle, path, 512, 0) == 0) path[0] = 0;
        // For a path longer than the buffer the call returns the needed size, not 0, so the end is
        // terminated by hand.
        path[511] = 0;
        snprintf(line, sizeof line, "    new handle 0x%x: %s (type %u, file type %lu) %ls\n", (unsigned)a.value,
                 KindOf(handle).c_str(), (unsigned)a.typeIndex, (unsigned long)fileType, path);
        lines += line;
    }
    if (unlisted > 0) lines += "    and " + std::to_string(unlisted) + " more\n";
    return lines;
}

long SettledHandleCount(long ceiling) {
    long count = CountProcessHandles();
    for (int attempt = 0; attempt < 20 && count > ceiling; attempt++) {
        Sleep(100);
        count = CountProcessHandles();
    }
    return count;
}
