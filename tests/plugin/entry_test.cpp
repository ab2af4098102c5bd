// The plug-in's entry exports through the DLL, as the host calls them.
#include "vtest.h"
#include "test_host.h"

#include <string>

TEST(RootNameAndBackgroundFlags) {
    TestHost host;
    REQUIRE(HostLoadFresh(&host) || host.FsGetDefRootName != NULL);
    char name[32];
    // Filled with x first, so that a missing terminator or a byte written too far shows up.
    memset(name, 'x', sizeof name);
    host.FsGetDefRootName(name, sizeof name);
    CHECK_STR(name, "Vantrel");
    memset(name, 'x', sizeof name);
    // A size of 4 leaves room for three characters and the terminator, so the name is cut to
    // "Van", and name[4], the first byte past that size, must still be x.
    host.FsGetDefRootName(name, 4);
    CHECK_STR(name, "Van");
    CHECK_EQ(name[4], 'x');
    CHECK_EQ(host.FsGetBackgroundFlags(), 3);
    HostUnload(&host);
}

TEST(AnsiFormsDoNothing) {
    TestHost host;
    REQUIRE(HostLoadFresh(&host) || host.FsFindFirst != NULL);
    CHECK_EQ(host.FsInit(1, NULL, NULL, NULL), 0);
    WIN32_FIND_DATAA data;
    memset(&data, 0x5a, sizeof data);
    // Cleared so that an error left over from an earlier call cannot satisfy the check on
    // GetLastError.
    SetLastError(0);
    HANDLE handle = host.FsFindFirst((char*)"\\", &data);
    CHECK(handle == INVALID_HANDLE_VALUE);
    CHECK_EQ(GetLastError(), ERROR_NO_MORE_FILES);
    // The first and last bytes still hold the fill, a sample that the call left the structure
    // alone.
    CHECK_EQ(((unsigned char*)&data)[0], 0x5a);
    CHECK_EQ(((unsigned char*)&data)[sizeof data - 1], 0x5a);
    CHECK_EQ(host.FsFindNext((HANDLE)1, &data), 0);
    HostUnload(&host);
}

TEST(ShowErrorAndAskTextThroughCallbacks) {
    // The add-by-address dialog is the exported road to both: cancelling the
    // address prompt asks once; an address nobody answers at shows an error.
    TestHost host;
    REQUIRE(HostLoadFresh(&host));
    HostResetCalls();
    HostInit(&host, 42, HostWithAll);
    WCHAR path[260] = L"\\Add phone by address";
    // No answer is queued, so the prompt counts as cancelled: one request, nothing logged, and
    // still a result of 0.
    CHECK_EQ(host.FsExecuteFileW(NULL, path, (WCHAR*)L"open"), 0);
    std::vector<HostCall> requests = HostCallsOf(HostCallRequest);
    REQUIRE(requests.size() == 1);
    CHECK_EQ(requests[0].pluginNr, 42);
    CHECK_EQ(requests[0].value, 0);
    CHECK_WSTR(requests[0].first.c_str(), L"Vantrel");
    CHECK_EQ(requests[0].maxLen, 64);
    CHECK_WSTR(requests[0].answerOnEntry.c_str(), L"");
    CHECK(HostLogLines().empty());

    // Dropping the calls recorded so far makes the indexes below count from this run: 0 is the
    // address prompt, 1 the log line, 2 the error dialog.
    HostResetCalls();
    HostQueueAnswer(L"not an address");
    CHECK_EQ(host.FsExecuteFileW(NULL, path, (WCHAR*)L"open"), 0);
    std::vector<HostCall> calls = HostCalls();
    REQUIRE(calls.size() == 3);
    CHECK_EQ(calls[1].kind, HostCallLog);
    CHECK_EQ(calls[1].value, 6);
    CHECK_EQ(calls[2].kind, HostCallRequest);
    CHECK_EQ(calls[2].value, 8);
    CHECK_EQ(calls[2].maxLen, 4);
    CHECK_WSTR(calls[2].answerOnEntry.c_str(), L"");
    CHECK_WSTR(calls[2].second.c_str(), calls[1].first.c_str());
    HostUnload(&host);
}

TEST(SettingsFileLivesBesideTheLibrary) {
    // Whatever the library file is called, its settings are vantrel.ini in
    // its own folder: the root listing writes discovered phones there and
    // lists the sections it finds there.
    const wchar_t* fileNames[] = {L"vantrel.dll", L"other.dll"};
    // A settings name derived from the library's, such as other.ini, would fail the second round.
    for (const wchar_t* fileName : fileNames) {
        TestHost host;
        std::wstring folder = VTestScratchDir();
        REQUIRE(HostLoad(&host, folder.c_str(), fileName) || host.FsFindFirstW != NULL);
        HostInit(&host, 1, HostWithAll);
        HostWriteIni(&host, L"Remembered Phone", L"address", L"127.0.0.9");
        WIN32_FIND_DATAW data;
        HANDLE handle = host.FsFindFirstW((WCHAR*)L"\\", &data);
        REQUIRE(handle != INVALID_HANDLE_VALUE);
        std::vector<std::wstring> names;
        // FsFindFirstW has already filled data with the first entry, so it is stored before
        // FsFindNextW overwrites it.
        do {
            names.push_back(data.cFileName);
        } while (host.FsFindNextW(handle, &data));
        host.FsFindClose(handle);
        // One remembered section plus the fixed add entry, which comes last; a phone discovered
        // during the listing would add a name and fail this.
        REQUIRE(names.size() == 2);
        CHECK_WSTR(names[0].c_str(), L"Remembered Phone");
        CHECK_WSTR(names[1].c_str(), L"Add phone by address");
        HostUnload(&host);
    }
}
