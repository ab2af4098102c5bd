/*
 * Launches native shell lines from a Windows program under Wine and learns their outcome through
 * files, as there is no process handle. UnixPathOf translates the Windows paths that go into a
 * line, and RunNativeLine starts it. StartSimPhone fills a SimPhone, using a pid file and a log
 * beside the root folder; StopSimPhone and CountLogLines work from those fields, so it must run
 * first.
 */
#include "cli_test_phone.h"

#include <windows.h>
#include <stdio.h>

#include <vector>

#include "test_files.h"
#include "test_process.h"

#ifndef VANTREL_PHONE_PROGRAM
#error "VANTREL_PHONE_PROGRAM must name the vantrel-phone program"
#endif

typedef char*(CDECL* UnixNameFunction)(const WCHAR*);

std::string UnixPathOf(const std::wstring& windowsPath) {
    UnixNameFunction convert =
        (UnixNameFunction)GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name");
    // Only Wine's kernel32 exports this function; on real Windows the result is empty, which
    // callers take as failure.
    if (convert == NULL) return std::string();
    char* unixName = convert(windowsPath.c_str());
    if (unixName == NULL) return std::string();
    std::string text = unixName;
    HeapFree(GetProcessHeap(), 0, unixName);
    return text;
}

// Runs one shell line natively; Wine gives no handle, so nothing is awaited.
int RunNativeLine(const std::string& line) {
    std::wstring commandLine = L"/bin/sh -c \"";
    // The unsigned char cast keeps high bytes from sign-extending: 0xC3 becomes 0x00C3, not
    // 0xFFC3.
    for (char c : line) commandLine += (wchar_t)(unsigned char)c;
    commandLine += L"\"";
    std::vector<wchar_t> buffer(commandLine.begin(), commandLine.end());
    buffer.push_back(0);
    STARTUPINFOW startup;
    memset(&startup, 0, sizeof startup);
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info = {};
    if (!VTestCreateProcess(L"Z:\\bin\\sh", buffer.data(), NULL, NULL, FALSE, 0, NULL, NULL, &startup, &info)) {
        printf("  cannot start /bin/sh: %lu\n", (unsigned long)GetLastError());
        return 0;
    }
    // The fields hold no real handles for a native program: not closed.
    return 1;
}

int RunNativeLineIn(const std::wstring& folder, const std::string& line) {
    std::string unixFolder = UnixPathOf(folder);
    if (unixFolder.empty()) return 0;
    // With no handle to wait on, a marker beside the folder, made only when
    // the line succeeded, tells that it has finished.
    std::wstring marker = folder + L".done";
    if (!RunNativeLine("cd '" + unixFolder + "' && " + line + " && touch '" + unixFolder + ".done'")) return 0;
    for (int waited = 0; waited < 600 && !PathExists(marker); waited++) Sleep(50);
    // Deleting the marker doubles as the result: it fails if none appeared in 600 waits of 50 ms.
    // It also keeps a later call on the same folder from seeing an old marker.
    return DeleteFileW(marker.c_str()) != 0;
}

int StartSimPhone(SimPhone* phone, const std::string& name, const std::string& code, const std::string& address,
                  const std::wstring& root) {
    phone->name = name;
    phone->code = code;
    phone->address = address;
    phone->root = root;
    // Stays empty until the start succeeds, so StopSimPhone does nothing after a failed one.
    phone->pid.clear();
    phone->logPath = root + L".log";
    std::wstring pidPath = root + L".pid";
    std::string unixRoot = UnixPathOf(root), unixLog = UnixPathOf(phone->logPath), unixPid = UnixPathOf(pidPath);
    if (unixRoot.empty() || unixLog.empty() || unixPid.empty()) {
        printf("  no Unix paths for the simulator's folder\n");
        return 0;
    }
    // The time limit ends a simulator that a crashed test left behind.
    std::string line = "echo $$ >'" + unixPid + "'; exec /usr/bin/timeout 600 '" VANTREL_PHONE_PROGRAM "' --name '" +
                       name + "' --code '" + code + "' --root '" + unixRoot + "' --bind " + address + " >'" + unixLog +
                       "' 2>&1";
    // The shell writes its own id, then exec turns it into timeout under that same id. Killing
    // that id therefore reaches timeout, which passes the signal on to the simulator.
    if (!RunNativeLine(line)) return 0;
    for (int waited = 0; waited < 200; waited++) {
        std::string log, pid;
        // The pid file appears before the simulator runs, so the log must also say "serving".
        if (ReadBytes(pidPath, &pid) && ReadBytes(phone->logPath, &log) && log.find("serving") != std::string::npos) {
            while (!pid.empty() && (pid.back() == '\n' || pid.back() == '\r')) pid.pop_back();
            phone->pid = pid;
            return 1;
        }
        Sleep(50);
    }
    std::string log;
    ReadBytes(phone->logPath, &log);
    printf("  the simulator did not start: %s\n", log.c_str());
    return 0;
}

void StopSimPhone(SimPhone* phone) {
    if (phone->pid.empty()) return;
    // Only digits reach the shell line.
    if (phone->pid.find_first_not_of("0123456789") == std::string::npos) RunNativeLine("kill " + phone->pid);
    phone->pid.clear();
    // The kill is not awaited; this pause gives it time to act.
    Sleep(200);
}

int CountLogLines(const SimPhone* phone, const std::string& text) {
    std::string log;
    // -1 tells an unreadable log from one with no matches.
    if (!ReadBytes(phone->logPath, &log)) return -1;
    int count = 0;
    size_t start = 0;
    while (start < log.size()) {
        size_t end = log.find('\n', start);
        // A last line without a newline still counts: in "a\nb", end becomes 3 and start 4, ending
        // the loop.
        if (end == std::string::npos) end = log.size();
        if (log.substr(start, end - start).find(text) != std::string::npos) count++;
        start = end + 1;
    }
    return count;
}
