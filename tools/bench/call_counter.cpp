#include "call_counter.h"

#include "bench_common.h"

typedef int(WINAPI* RecvFunction)(SOCKET, char*, int, int);
typedef int(WINAPI* SendFunction)(SOCKET, const char*, int, int);
typedef BOOL(WINAPI* ReadFunction)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
typedef BOOL(WINAPI* WriteFunction)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);

static RecvFunction realRecv;
static SendFunction realSend;
static ReadFunction realRead;
static WriteFunction realWrite;
static CallCounts counts;

static int WINAPI CountingRecv(SOCKET s, char* buffer, int length, int flags) {
    double start = NowSeconds();
    int n = realRecv(s, buffer, length, flags);
    counts.recvSeconds += NowSeconds() - start;
    counts.recvCalls++;
    if (n > 0) counts.recvBytes += (uint64_t)n;
    return n;
}

static int WINAPI CountingSend(SOCKET s, const char* buffer, int length, int flags) {
    double start = NowSeconds();
    int n = realSend(s, buffer, length, flags);
    counts.sendSeconds += NowSeconds() - start;
    counts.sendCalls++;
    if (n > 0) counts.sendBytes += (uint64_t)n;
    return n;
}

static BOOL WINAPI CountingRead(HANDLE file, LPVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
    double start = NowSeconds();
    BOOL ok = realRead(file, buffer, size, done, overlapped);
    counts.readSeconds += NowSeconds() - start;
    counts.readCalls++;
    return ok;
}

static BOOL WINAPI CountingWrite(HANDLE file, LPCVOID buffer, DWORD size, LPDWORD done, LPOVERLAPPED overlapped) {
    double start = NowSeconds();
    BOOL ok = realWrite(file, buffer, size, done, overlapped);
    counts.writeSeconds += NowSeconds() - start;
    counts.writeCalls++;
    return ok;
}

static int PatchSlot(ULONG_PTR* slot, ULONG_PTR value) {
    DWORD old = 0;
    if (!VirtualProtect(slot, sizeof *slot, PAGE_READWRITE, &old)) return 0;
    *slot = value;
    DWORD ignored = 0;
    VirtualProtect(slot, sizeof *slot, old, &ignored);
    return 1;
}

// Walks the import table and compares every resolved slot with the addresses
// of the real functions, which also covers imports by ordinal.
int HookCalls(HMODULE module) {
    HMODULE sockets = GetModuleHandleW(L"ws2_32.dll");
    HMODULE kernel = GetModuleHandleW(L"kernel32.dll");
    if (!sockets || !kernel) return 0;
    realRecv = (RecvFunction)(void*)GetProcAddress(sockets, "recv");
    realSend = (SendFunction)(void*)GetProcAddress(sockets, "send");
    realRead = (ReadFunction)(void*)GetProcAddress(kernel, "ReadFile");
    realWrite = (WriteFunction)(void*)GetProcAddress(kernel, "WriteFile");
    if (!realRecv || !realSend || !realRead || !realWrite) return 0;
    BYTE* base = (BYTE*)module;
    IMAGE_DOS_HEADER* dos = (IMAGE_DOS_HEADER*)base;
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return 0;
    IMAGE_NT_HEADERS* nt = (IMAGE_NT_HEADERS*)(base + dos->e_lfanew);
    IMAGE_DATA_DIRECTORY directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    if (directory.VirtualAddress == 0) return 0;
    int patched = 0;
    for (IMAGE_IMPORT_DESCRIPTOR* d = (IMAGE_IMPORT_DESCRIPTOR*)(base + directory.VirtualAddress); d->Name; d++) {
        for (ULONG_PTR* slot = (ULONG_PTR*)(base + d->FirstThunk); *slot; slot++) {
            if (*slot == (ULONG_PTR)(void*)realRecv) patched += PatchSlot(slot, (ULONG_PTR)(void*)CountingRecv);
            else if (*slot == (ULONG_PTR)(void*)realSend) patched += PatchSlot(slot, (ULONG_PTR)(void*)CountingSend);
            else if (*slot == (ULONG_PTR)(void*)realRead) patched += PatchSlot(slot, (ULONG_PTR)(void*)CountingRead);
            else if (*slot == (ULONG_PTR)(void*)realWrite) patched += PatchSlot(slot, (ULONG_PTR)(void*)CountingWrite);
        }
    }
    return patched;
}

CallCounts ReadCallCounts(void) { return counts; }

void ResetCallCounts(void) { ZeroMemory(&counts, sizeof counts); }
