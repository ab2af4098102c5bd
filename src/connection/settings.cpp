// vantrel.ini: one section per phone with "address" and "code". The code is
// kept protected with the user's data-protection key, as "dpapi:" + Base64.
#include "connection/settings.h"

#include <wincrypt.h>
#include <string.h>
#include <wchar.h>

#include "connection/code_memory.h"
#include "connection/protocol.h"
#include "plugin/plugin_state.h"

enum {
    TypedCodeBytes = 64 * 3 + 1,
    // A phone's section as written here holds an address and a protected
    // code; a larger one (keys added by hand) is read one value at a time.
    SectionTextSize = 4096,
};

int ReadSetting(const WCHAR* section, const WCHAR* key, WCHAR* value, DWORD valueSize) {
    if (valueSize > 0) value[0] = 0;
    // An empty path would make the profile functions use the Windows folder.
    if (settingsPath[0] == 0 || valueSize == 0) return 0;
    GetPrivateProfileStringW(section, key, L"", value, valueSize, settingsPath);
    return 1;
}

// The profile functions write a new file in the ANSI code page, where a phone
// named in Cyrillic or CJK letters would become "???" and never be found
// again. A file that starts with the UTF-16 byte-order mark stays UTF-16, so
// a missing file is created as one. Losing a race with another writer is
// fine: CREATE_NEW then leaves the other's file alone. The new file is shared
// for reading and writing, so that a profile read or write on another thread
// in that moment does not fail with a sharing violation.
static void CreateUnicodeSettingsFile(void) {
    if (GetFileAttributesW(settingsPath) != INVALID_FILE_ATTRIBUTES) return;
    HANDLE file = CreateFileW(settingsPath, GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, NULL, CREATE_NEW,
                              FILE_ATTRIBUTE_NORMAL, NULL);
    if (file == INVALID_HANDLE_VALUE) return;
    static const BYTE byteOrderMark[2] = {0xFF, 0xFE};
    DWORD written = 0;
    WriteFile(file, byteOrderMark, sizeof byteOrderMark, &written, NULL);
    CloseHandle(file);
}

int WriteSetting(const WCHAR* section, const WCHAR* key, const WCHAR* value) {
    if (settingsPath[0] == 0) return 0;
    CreateUnicodeSettingsFile();
    return WritePrivateProfileStringW(section, key, value, settingsPath) ? 1 : 0;
}

static int IsBlank(WCHAR c) { return c == L' ' || c == L'\t'; }

// Copies the text from start to end (not included) into value, cut to fit.
static void CopyValue(const WCHAR* start, const WCHAR* end, WCHAR* value, DWORD valueSize) {
    size_t length = (size_t)(end - start);
    if (length > valueSize - 1) length = valueSize - 1;
    wmemcpy(value, start, length);
    value[length] = 0;
}

int FindProfileValue(const WCHAR* lines, const WCHAR* key, WCHAR* value, DWORD valueSize) {
    if (valueSize == 0) return 0;
    value[0] = 0;
    size_t keyLength = wcslen(key);
    for (const WCHAR* line = lines; *line != 0; line += wcslen(line) + 1) {
        const WCHAR* equals = wcschr(line, L'=');
        const WCHAR* nameStart = line;
        const WCHAR* nameEnd = equals != NULL ? equals : line + wcslen(line);
        while (nameStart < nameEnd && IsBlank(*nameStart)) nameStart++;
        while (nameEnd > nameStart && IsBlank(nameEnd[-1])) nameEnd--;
        if ((size_t)(nameEnd - nameStart) != keyLength || _wcsnicmp(nameStart, key, keyLength) != 0) continue;
        if (equals == NULL) return 1;  // a name alone: no value
        const WCHAR* start = equals + 1;
        const WCHAR* end = start + wcslen(start);
        while (start < end && IsBlank(*start)) start++;
        while (end > start && IsBlank(end[-1])) end--;
        if (end - start >= 2 && (*start == L'"' || *start == L'\'') && end[-1] == *start) {
            start++;
            end--;
        }
        CopyValue(start, end, value, valueSize);
        return 1;
    }
    return 0;
}

int ReadPhoneSettings(const WCHAR* phoneName, WCHAR* address, DWORD addressSize, WCHAR* stored, DWORD storedSize) {
    if (addressSize > 0) address[0] = 0;
    if (storedSize > 0) stored[0] = 0;
    if (settingsPath[0] == 0 || addressSize == 0 || storedSize == 0) return 0;
    WCHAR lines[SectionTextSize];
    DWORD used = GetPrivateProfileSectionW(phoneName, lines, SectionTextSize, settingsPath);
    int found;
    if (used < SectionTextSize - 2) {
        // The list's end, also for an empty section; both fit below the cut.
        lines[used] = 0;
        lines[used + 1] = 0;
        found = FindProfileValue(lines, L"address", address, addressSize);
        found |= FindProfileValue(lines, L"code", stored, storedSize);
    } else {
        // Cut: the section was larger than its buffer.
        ReadSetting(phoneName, L"address", address, addressSize);
        ReadSetting(phoneName, L"code", stored, storedSize);
        found = address[0] != 0 || stored[0] != 0;
    }
    SecureZeroMemory(lines, sizeof lines);
    return found;
}

DWORD ReadSectionNames(WCHAR* buffer, DWORD bufferSize) {
    if (bufferSize > 0) buffer[0] = 0;
    if (bufferSize > 1) buffer[1] = 0;
    if (settingsPath[0] == 0 || bufferSize == 0) return 0;
    return GetPrivateProfileSectionNamesW(buffer, bufferSize, settingsPath);
}

void NormalisePairingCode(const WCHAR* code, char key[PairingKeySize]) {
    int kept = 0;
    for (int i = 0; i < PairingKeySize - 1 && code[i] != 0; i++) {
        WCHAR c = code[i];
        if (c >= L'a' && c <= L'z') {
            key[kept++] = (char)(c - L'a' + 'A');
        } else if ((c >= L'A' && c <= L'Z') || (c >= L'0' && c <= L'9')) {
            key[kept++] = (char)c;
        }
    }
    key[kept] = 0;
}

static const char base64Digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Standard padded Base64 after the prefix. Returns 0 when out is too small.
static int EncodeProtected(const BYTE* bytes, DWORD length, WCHAR* out, DWORD outSize) {
    size_t prefixLength = wcslen(ProtectedCodePrefix);
    size_t needed = prefixLength + (length + 2) / 3 * 4 + 1;
    if (needed > outSize) return 0;
    wmemcpy(out, ProtectedCodePrefix, prefixLength);
    WCHAR* next = out + prefixLength;
    for (DWORD i = 0; i < length; i += 3) {
        DWORD group = (DWORD)bytes[i] << 16;
        if (i + 1 < length) group |= (DWORD)bytes[i + 1] << 8;
        if (i + 2 < length) group |= bytes[i + 2];
        *next++ = base64Digits[(group >> 18) & 63];
        *next++ = base64Digits[(group >> 12) & 63];
        *next++ = i + 1 < length ? base64Digits[(group >> 6) & 63] : L'=';
        *next++ = i + 2 < length ? base64Digits[group & 63] : L'=';
    }
    *next = 0;
    return 1;
}

static int DigitValue(WCHAR c) {
    if (c >= L'A' && c <= L'Z') return c - L'A';
    if (c >= L'a' && c <= L'z') return c - L'a' + 26;
    if (c >= L'0' && c <= L'9') return c - L'0' + 52;
    if (c == L'+') return 62;
    if (c == L'/') return 63;
    return -1;
}

// Decodes strict padded Base64; returns the byte count or -1.
static int DecodeBase64(const WCHAR* text, BYTE* out, int outSize) {
    size_t length = wcslen(text);
    if (length == 0 || length % 4 != 0) return -1;
    int written = 0;
    for (size_t i = 0; i < length; i += 4) {
        int last = i + 4 == length;
        int values[4];
        int padding = 0;
        for (int j = 0; j < 4; j++) {
            WCHAR c = text[i + j];
            if (c == L'=' && last && j >= 2) {
                values[j] = 0;
                padding++;
            } else {
                if (padding > 0) return -1;  // a digit after padding
                values[j] = DigitValue(c);
                if (values[j] < 0) return -1;
            }
        }
        DWORD group = ((DWORD)values[0] << 18) | ((DWORD)values[1] << 12) | ((DWORD)values[2] << 6) | values[3];
        int count = 3 - padding;
        if (written + count > outSize) return -1;
        out[written++] = (BYTE)(group >> 16);
        if (count > 1) out[written++] = (BYTE)(group >> 8);
        if (count > 2) out[written++] = (BYTE)group;
    }
    return written;
}

int ProtectCode(const WCHAR* typedCode, WCHAR* out, DWORD outSize) {
    if (outSize > 0) out[0] = 0;
    char utf8[TypedCodeBytes];
    int length = WideCharToMultiByte(CP_UTF8, 0, typedCode, -1, utf8, sizeof utf8, NULL, NULL);
    if (length <= 0) return 0;
    // The terminator is not part of what gets protected.
    DATA_BLOB plain = {(DWORD)(length - 1), (BYTE*)utf8};
    DATA_BLOB sealed = {0, NULL};
    BOOL ok = CryptProtectData(&plain, NULL, NULL, NULL, NULL, CRYPTPROTECT_UI_FORBIDDEN, &sealed);
    SecureZeroMemory(utf8, sizeof utf8);
    if (!ok) return 0;
    int encoded = EncodeProtected(sealed.pbData, sealed.cbData, out, outSize);
    LocalFree(sealed.pbData);
    if (!encoded && outSize > 0) out[0] = 0;
    return encoded;
}

int UnprotectCode(const WCHAR* stored, WCHAR* out, DWORD outSize) {
    if (outSize > 0) out[0] = 0;
    size_t prefixLength = wcslen(ProtectedCodePrefix);
    if (outSize == 0 || wcsncmp(stored, ProtectedCodePrefix, prefixLength) != 0) return 0;
    BYTE blob[StoredCodeSize];
    int blobLength = DecodeBase64(stored + prefixLength, blob, sizeof blob);
    if (blobLength <= 0) return 0;
    DATA_BLOB sealed = {(DWORD)blobLength, blob};
    DATA_BLOB plain = {0, NULL};
    if (!CryptUnprotectData(&sealed, NULL, NULL, NULL, NULL, CRYPTPROTECT_UI_FORBIDDEN, &plain)) return 0;
    int ok = 1;
    if (plain.cbData > 0) {
        int units = MultiByteToWideChar(CP_UTF8, 0, (const char*)plain.pbData, (int)plain.cbData, out,
                                        (int)outSize - 1);
        if (units <= 0) {
            ok = 0;
            units = 0;
        }
        out[units] = 0;
    }
    SecureZeroMemory(plain.pbData, plain.cbData);
    LocalFree(plain.pbData);
    return ok;
}

void KeyFromStoredCode(const WCHAR* stored, char key[PairingKeySize]) {
    key[0] = 0;
    size_t prefixLength = wcslen(ProtectedCodePrefix);
    if (wcsncmp(stored, ProtectedCodePrefix, prefixLength) != 0) {
        // A plain code typed into the file by hand.
        NormalisePairingCode(stored, key);
        return;
    }
    if (RecallKey(stored, key)) return;
    WCHAR code[StoredCodeSize];
    // A value that cannot be unprotected (another user's, damaged) counts as no code.
    if (UnprotectCode(stored, code, StoredCodeSize)) {
        NormalisePairingCode(code, key);
        RememberKey(stored, key);
    }
    SecureZeroMemory(code, sizeof code);
}

void LoadPairingCode(const WCHAR* phoneName, char key[PairingKeySize]) {
    key[0] = 0;
    WCHAR stored[StoredCodeSize];
    if (ReadSetting(phoneName, L"code", stored, StoredCodeSize)) KeyFromStoredCode(stored, key);
    SecureZeroMemory(stored, sizeof stored);
}

int StorePairingCode(const WCHAR* phoneName, const WCHAR* typedCode, int* failure) {
    if (failure != NULL) *failure = StoreNotProtected;
    WCHAR sealed[StoredCodeSize];
    if (!ProtectCode(typedCode, sealed, StoredCodeSize)) return 0;
    if (failure != NULL) *failure = StoreNotWritten;
    int stored = 0;
    if (WriteSetting(phoneName, L"code", sealed)) {
        // Only a value that reads back counts as stored; the write's own
        // result is not the whole story.
        WCHAR check[StoredCodeSize];
        stored = ReadSetting(phoneName, L"code", check, StoredCodeSize) && wcscmp(check, sealed) == 0;
    }
    return stored;
}
