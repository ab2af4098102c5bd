/*
 * Conversions, wire encodings and process-level helpers for the tests. Most are independent of
 * each other; WinsockStart keeps its result for the process, and SwapImport changes the running
 * program's import table.
 */
#include "test_helpers.h"

#include "test_files.h"
#include "test_phone.h"

std::wstring Widen(const char* utf8) {
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8, -1, NULL, 0);
    // With -1 as the input length, n counts the terminating null, which the string's size leaves
    // out.
    std::wstring result(n > 0 ? n - 1 : 0, L'\0');
    if (n > 1) MultiByteToWideChar(CP_UTF8, 0, utf8, -1, &result[0], n);
    return result;
}

std::string Narrow(const wchar_t* text) {
    int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, NULL, 0, NULL, NULL);
    std::string result(n > 0 ? n - 1 : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, &result[0], n, NULL, NULL);
    return result;
}

// The length must fit in 16 bits; 300 bytes are preceded by 0x01 0x2C.
std::string WireString(const std::string& text) {
    std::string result;
    result += (char)(text.size() >> 8);
    result += (char)(text.size() & 0xFF);
    return result + text;
}

std::string WireU64(uint64_t value) {
    std::string result;
    // Shifts run from 56 down to 0, so 258 becomes six zero bytes, then 1 and 2.
    for (int i = 0; i < 8; i++) result += (char)(value >> (56 - 8 * i));
    return result;
}

std::string Sha256Hex(const std::string& bytes) {
    unsigned char digest[32];
    if (!TestPhoneSha256(bytes.data(), bytes.size(), digest)) return "(no hash)";
    static const char hex[] = "0123456789abcdef";
    std::string text;
    for (int i = 0; i < 32; i++) {
        text += hex[digest[i] >> 4];
        text += hex[digest[i] & 15];
    }
    return text;
}

int WinsockStart(void) {
    static int started = -1;
    // -1 means not tried yet; a failure is stored as 0 and not retried.
    if (started < 0) {
        WSADATA data;
        started = WSAStartup(0x0202, &data) == 0 ? 1 : 0;
    }
    return started;
}

// The two bytes are the UTF-16 little-endian byte order mark.
int StartUnicodeSettings(const std::wstring& path) { return WriteBytes(path, std::string("\xff\xfe", 2)); }

// Walks the executable's own import table and compares resolved addresses, not names; imports of
// other loaded modules stay as they are. Calling it with the arguments exchanged undoes the swap,
// provided no slot held to beforehand.
int SwapImport(FARPROC from, FARPROC to) {
    BYTE* base = (BYTE*)GetModuleHandleW(NULL);
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + ((IMAGE_DOS_HEADER*)base)->e_lfanew);
    IMAGE_DATA_DIRECTORY imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    int swapped = 0;
    for (IMAGE_IMPORT_DESCRIPTOR* d = (IMAGE_IMPORT_DESCRIPTOR*)(base + imports.VirtualAddress); d->Name; d++) {
        for (ULONG_PTR* slot = (ULONG_PTR*)(base + d->FirstThunk); *slot; slot++) {
            DWORD old = 0;
            // The slot's page may be read-only, so it is made writable for the change and its old
            // protection put back. A slot that cannot be made writable is skipped and not counted.
            if (*slot != (ULONG_PTR)(void*)from || !VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) continue;
            *slot = (ULONG_PTR)(void*)to;
            VirtualProtect(slot, sizeof *slot, old, &old);
            swapped++;
        }
    }
    return swapped;
}
