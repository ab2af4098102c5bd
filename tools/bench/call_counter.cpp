/*
 * Measures how often a loaded module calls certain system and C runtime functions, and how long
 * they take. HookCalls looks up the real addresses, then overwrites the matching slots in the
 * module's import table with wrappers; each wrapper forwards to the real function and books the
 * call in one shared set of totals. Labels, real addresses and hooks are parallel tables indexed
 * by the same slot numbers, so their order must agree. HookCalls has to run first; after that
 * ResetCallCounts and ReadCallCounts can bracket each stretch to be measured.
 */
#include "call_counter.h"

#include "bench_common.h"

#include <bcrypt.h>
#include <wincrypt.h>

// Labels for the slots, in the order of the hooks table below. A new slot needs an entry at the
// same position in both, since a missing one at the end would leave a null pointer here.
const char* const TimedNames[TimedCount] = {"recv",       "send",      "connect",      "select",
                                            "read",       "write",     "create",       "move",
                                            "profile",    "profilesection", "random",    "attributes",   "settime",
                                            "close",      "unprotect",
                                            "socket",     "closesocket", "ioctlsocket", "setsockopt",
                                            "malloc",     "free"};

// Shared by the wrappers and zero at start; failed calls are booked like successful ones.
static CallCounts counts;
// Filled by HookCalls before it patches a slot, because a wrapper may be called as soon as its
// slot is changed. An entry is null if its DLL is not loaded or lacks the export, and such a
// function is not hooked.
static FARPROC real[TimedCount];

// Runs call() and books its time under slot.
#define TIMED(slot, type, call)               \
    double start = NowSeconds();              \
    type result = call;                       \
    counts.seconds[slot] += NowSeconds() - start; \
    counts.calls[slot]++;                     \
    return result

// Each type must repeat the real function's parameters and calling convention exactly: real holds
// untyped FARPROC values, so the compiler cannot check the casts, and on 32-bit x86 a wrong
// convention would upset the stack.
typedef int(WINAPI* RecvFunction)(SOCKET, char*, int, int);
typedef int(WINAPI* SendFunction)(SOCKET, const char*, int, int);
typedef int(WINAPI* ConnectFunction)(SOCKET, const sockaddr*, int);
typedef int(WINAPI* SelectFunction)(int, fd_set*, fd_set*, fd_set*, const timeval*);
typedef BOOL(WINAPI* ReadFunction)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef BOOL(WINAPI* WriteFunction)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef HANDLE(WINAPI* CreateFunction)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
typedef BOOL(WINAPI* MoveFunction)(LPCWSTR, LPCWSTR, DWORD);
typedef DWORD(WINAPI* ProfileFunction)(LPCWSTR, LPCWSTR, LPCWSTR, LPWSTR, DWORD, LPCWSTR);
typedef DWORD(WINAPI* ProfileSectionFunction)(LPCWSTR, LPWSTR, DWORD, LPCWSTR);
typedef NTSTATUS(WINAPI* RandomFunction)(BCRYPT_ALG_HANDLE, PUCHAR, ULONG, ULONG);
typedef DWORD(WINAPI* AttributesFunction)(LPCWSTR);
typedef BOOL(WINAPI* SetTimeFunction)(HANDLE, const FILETIME*, const FILETIME*, const FILETIME*);
typedef BOOL(WINAPI* CloseFunction)(HANDLE);
typedef BOOL(WINAPI* UnprotectFunction)(DATA_BLOB*, LPWSTR*, DATA_BLOB*, PVOID, CRYPTPROTECT_PROMPTSTRUCT*, DWORD,
                                        DATA_BLOB*);

// Written out instead of using TIMED because it also sums the bytes. Only positive results add to
// them: a recv of 1460 followed by one of 0 books two calls and 1460 bytes.
static int WINAPI TimedRecvCall(SOCKET s, char* buffer, int length, int flags) {
    double start = NowSeconds();
    int n = ((RecvFunction)(void*)real[TimedRecv])(s, buffer, length, flags);
    counts.seconds[TimedRecv] += NowSeconds() - start;
    counts.calls[TimedRecv]++;
    if (n > 0) counts.recvBytes += (uint64_t)n;
    return n;
}

// Adds the bytes send accepted, which can be fewer than length.
static int WINAPI TimedSendCall(SOCKET s, const char* buffer, int length, int flags) {
    double start = NowSeconds();
    int n = ((SendFunction)(void*)real[TimedSend])(s, buffer, length, flags);
    counts.seconds[TimedSend] += NowSeconds() - start;
    counts.calls[TimedSend]++;
    if (n > 0) counts.sendBytes += (uint64_t)n;
    return n;
}

static int WINAPI TimedConnectCall(SOCKET s, const sockaddr* to, int length) {
    // TIMED declares its own variables and ends with the return, so it has to be the whole body of
    // a wrapper.
    TIMED(TimedConnect, int, ((ConnectFunction)(void*)real[TimedConnect])(s, to, length));
}

// The time booked is mostly waiting for a socket to become ready or for the timeout, not work done
// by the call.
static int WINAPI TimedSelectCall(int n, fd_set* r, fd_set* w, fd_set* e, const timeval* t) {
    TIMED(TimedSelect, int, ((SelectFunction)(void*)real[TimedSelect])(n, r, w, e, t));
}

// With an OVERLAPPED request the time covers the call itself, not the completion of a read that is
// still pending; the same goes for TimedWriteCall.
static BOOL WINAPI TimedReadCall(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
    TIMED(TimedReadFile, BOOL, ((ReadFunction)(void*)real[TimedReadFile])(file, buffer, size, done, overlapped));
}

static BOOL WINAPI TimedWriteCall(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
    TIMED(TimedWriteFile, BOOL, ((WriteFunction)(void*)real[TimedWriteFile])(file, buffer, size, done, overlapped));
}

// Counts opening existing files as well as creating new ones, since CreateFileW does both.
static HANDLE WINAPI TimedCreateCall(LPCWSTR name, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES security,
                                     DWORD disposition, DWORD flags, HANDLE pattern) {
    TIMED(TimedCreateFile, HANDLE,
          ((CreateFunction)(void*)real[TimedCreateFile])(name, access, share, security, disposition, flags, pattern));
}

static BOOL WINAPI TimedMoveCall(LPCWSTR from, LPCWSTR to, DWORD flags) {
    TIMED(TimedMoveFile, BOOL, ((MoveFunction)(void*)real[TimedMoveFile])(from, to, flags));
}

// Covers the file access the system does inside the call. That access does not pass through the
// module's import table, so it is not booked again under create, read or close.
static DWORD WINAPI TimedProfileCall(LPCWSTR section, LPCWSTR key, LPCWSTR fallback, LPWSTR out, DWORD size,
                                     LPCWSTR file) {
    TIMED(TimedProfileRead, DWORD,
          ((ProfileFunction)(void*)real[TimedProfileRead])(section, key, fallback, out, size, file));
}

static DWORD WINAPI TimedProfileSectionCall(LPCWSTR section, LPWSTR out, DWORD size, LPCWSTR file) {
    TIMED(TimedProfileSection, DWORD, ((ProfileSectionFunction)(void*)real[TimedProfileSection])(section, out, size, file));
}

static NTSTATUS WINAPI TimedRandomCall(BCRYPT_ALG_HANDLE algorithm, PUCHAR out, ULONG length, ULONG flags) {
    TIMED(TimedRandom, NTSTATUS, ((RandomFunction)(void*)real[TimedRandom])(algorithm, out, length, flags));
}

static DWORD WINAPI TimedAttributesCall(LPCWSTR name) {
    TIMED(TimedAttributes, DWORD, ((AttributesFunction)(void*)real[TimedAttributes])(name));
}

static BOOL WINAPI TimedSetTimeCall(HANDLE file, const FILETIME* created, const FILETIME* accessed,
                                    const FILETIME* written) {
    TIMED(TimedSetTime, BOOL, ((SetTimeFunction)(void*)real[TimedSetTime])(file, created, accessed, written));
}

// CloseHandle serves many kinds of handles, so this slot is not limited to files; sockets closed
// with closesocket have a slot of their own.
static BOOL WINAPI TimedCloseCall(HANDLE handle) {
    TIMED(TimedClose, BOOL, ((CloseFunction)(void*)real[TimedClose])(handle));
}

static BOOL WINAPI TimedUnprotectCall(DATA_BLOB* sealed, LPWSTR* description, DATA_BLOB* entropy, PVOID reserved,
                                      CRYPTPROTECT_PROMPTSTRUCT* prompt, DWORD flags, DATA_BLOB* plain) {
    TIMED(TimedUnprotect, BOOL,
          ((UnprotectFunction)(void*)real[TimedUnprotect])(sealed, description, entropy, reserved, prompt, flags, plain));
}

typedef SOCKET(WINAPI* SocketFunction)(int, int, int);
typedef int(WINAPI* CloseSocketFunction)(SOCKET);
typedef int(WINAPI* IoctlFunction)(SOCKET, long, u_long*);
typedef int(WINAPI* OptionFunction)(SOCKET, int, int, const char*, int);

static SOCKET WINAPI TimedSocketCall(int family, int type, int protocol) {
    TIMED(TimedSocket, SOCKET, ((SocketFunction)(void*)real[TimedSocket])(family, type, protocol));
}

static int WINAPI TimedCloseSocketCall(SOCKET s) {
    TIMED(TimedCloseSocket, int, ((CloseSocketFunction)(void*)real[TimedCloseSocket])(s));
}

static int WINAPI TimedIoctlCall(SOCKET s, long command, u_long* argument) {
    TIMED(TimedIoctl, int, ((IoctlFunction)(void*)real[TimedIoctl])(s, command, argument));
}

static int WINAPI TimedOptionCall(SOCKET s, int level, int name, const char* value, int length) {
    TIMED(TimedOption, int, ((OptionFunction)(void*)real[TimedOption])(s, level, name, value, length));
}

// The C runtime uses __cdecl, while the Windows functions above use WINAPI, which is a different
// convention on 32-bit x86.
typedef void*(__cdecl* MallocFunction)(size_t);
typedef void(__cdecl* FreeFunction)(void*);

// Sees only allocations the module makes through an import from msvcrt.dll; with another C
// runtime, or one linked in statically, its slot finds no match and stays at zero.
static void* __cdecl TimedMallocCall(size_t size) {
    TIMED(TimedMalloc, void*, ((MallocFunction)(void*)real[TimedMalloc])(size));
}

// free returns nothing, so TIMED, which stores and returns a result, cannot be used. Calls with a
// null pointer are counted as well.
static void __cdecl TimedFreeCall(void* block) {
    double start = NowSeconds();
    ((FreeFunction)(void*)real[TimedFree])(block);
    counts.seconds[TimedFree] += NowSeconds() - start;
    counts.calls[TimedFree]++;
}

// One function to intercept. The module name is wide for GetModuleHandleW, the function name
// narrow because GetProcAddress takes only that form.
struct Hook {
    const wchar_t* module;
    const char* name;
    FARPROC wrapper;
};

// Row i must hold the wrapper that calls real[i]. If the recv and send rows were swapped, the recv
// wrapper would forward to send.
static const Hook hooks[TimedCount] = {
    {L"ws2_32.dll", "recv", (FARPROC)(void*)TimedRecvCall},
    {L"ws2_32.dll", "send", (FARPROC)(void*)TimedSendCall},
    {L"ws2_32.dll", "connect", (FARPROC)(void*)TimedConnectCall},
    {L"ws2_32.dll", "select", (FARPROC)(void*)TimedSelectCall},
    {L"kernel32.dll", "ReadFile", (FARPROC)(void*)TimedReadCall},
    {L"kernel32.dll", "WriteFile", (FARPROC)(void*)TimedWriteCall},
    {L"kernel32.dll", "CreateFileW", (FARPROC)(void*)TimedCreateCall},
    {L"kernel32.dll", "MoveFileExW", (FARPROC)(void*)TimedMoveCall},
    {L"kernel32.dll", "GetPrivateProfileStringW", (FARPROC)(void*)TimedProfileCall},
    {L"kernel32.dll", "GetPrivateProfileSectionW", (FARPROC)(void*)TimedProfileSectionCall},
    {L"bcrypt.dll", "BCryptGenRandom", (FARPROC)(void*)TimedRandomCall},
    {L"kernel32.dll", "GetFileAttributesW", (FARPROC)(void*)TimedAttributesCall},
    {L"kernel32.dll", "SetFileTime", (FARPROC)(void*)TimedSetTimeCall},
    {L"kernel32.dll", "CloseHandle", (FARPROC)(void*)TimedCloseCall},
    {L"crypt32.dll", "CryptUnprotectData", (FARPROC)(void*)TimedUnprotectCall},
    {L"ws2_32.dll", "socket", (FARPROC)(void*)TimedSocketCall},
    {L"ws2_32.dll", "closesocket", (FARPROC)(void*)TimedCloseSocketCall},
    {L"ws2_32.dll", "ioctlsocket", (FARPROC)(void*)TimedIoctlCall},
    {L"ws2_32.dll", "setsockopt", (FARPROC)(void*)TimedOptionCall},
    {L"msvcrt.dll", "malloc", (FARPROC)(void*)TimedMallocCall},
    {L"msvcrt.dll", "free", (FARPROC)(void*)TimedFreeCall},
};

// Import slots may lie in read-only memory, so the page is made writable for the write and then
// given its former protection back. On failure the slot keeps the real address, and the 0 returned
// leaves it out of HookCalls' total.
static int PatchSlot(ULONG_PTR* slot, ULONG_PTR value) {
    DWORD old = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return 0;
    *slot = value;
    // VirtualProtect fails without a place for the old protection, so one is passed though its
    // value is not needed.
    DWORD ignored = 0;
    VirtualProtect(slot, sizeof *slot, old, &ignored);
    return 1;
}

// Walks the import table and compares every resolved slot with the addresses
// of the real functions, which also covers imports by ordinal.
int HookCalls(HMODULE module) {
    // Looks only at DLLs already in the process and loads none, so this must run after the module
    // and its imports are loaded. A second run on the same module patches nothing: its slots then
    // hold wrapper addresses, which match no real one.
    for (int i = 0; i < TimedCount; i++) {
        HMODULE owner = GetModuleHandleW(hooks[i].module);
        real[i] = owner ? GetProcAddress(owner, hooks[i].name) : nullptr;
    }
    // A module handle is the address the image is loaded at, and the offsets in its headers are
    // relative to that address.
    BYTE* base = (BYTE*)module;
    IMAGE_DOS_HEADER* dos = (IMAGE_DOS_HEADER*)base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return 0;
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    // No import table means nothing to patch; like a missing DOS signature, it gives 0.
    if (directory.VirtualAddress == 0) return 0;
    int patched = 0;
    // One descriptor per imported DLL, ended by one without a name. Slots are compared whatever
    // DLL the descriptor names.
    for (IMAGE_IMPORT_DESCRIPTOR* d = (IMAGE_IMPORT_DESCRIPTOR*)(base + directory.VirtualAddress); d->Name; d++) {
        // After loading, the FirstThunk array holds the resolved function addresses, which the
        // module's calls go through; a zero ends it.
        for (ULONG_PTR* slot = (ULONG_PTR*)(base + d->FirstThunk); *slot; slot++) {
            for (int i = 0; i < TimedCount; i++) {
                if (real[i] && *slot == (ULONG_PTR)(void*)real[i]) {
                    patched += PatchSlot(slot, (ULONG_PTR)(void*)hooks[i].wrapper);
                    // The slot now holds a wrapper's address, so comparing it further is
                    // pointless.
                    break;
                }
            }
        }
    }
    return patched;
}

// Returns a copy, so a caller can keep one from before and one from after an operation and
// subtract them.
CallCounts ReadCallCounts(void) { return counts; }

// Clears the totals only; the patched slots and the real addresses stay, so counting goes on at
// once.
void ResetCallCounts(void) { ZeroMemory(&counts, sizeof counts); }
