// Process-wide state: the guards, the user-message helpers and the settings
// path, checked against the plug-in's own state (linked in directly).
#include "vtest.h"
#include "host_state.h"

#include "plugin/plugin_state.h"

#include <string>

// The test host's recording callbacks, set straight into the state; a text
// request is answered with "typed".
static void SetCallbacks(int which) {
    HostAttachToState(which, 5);
    HostQueueAnswer(L"typed");
}

TEST(GuardsFollowOperationNotices) {
    struct Step {
        const wchar_t* path;
        int startOrEnd;
        int operation;
        int moveAfter;
        int deleteAfter;
    } steps[] = {
        {L"\\", 0, 8, 0, 1},            // delete at the root raises the delete guard
        {L"\\", 1, 8, 0, 0},            // and its end lowers it
        {L"\\Phone A", 0, 3, 1, 0},     // a phone's top level raises the move guard
        {L"\\Phone A\\DCIM", 0, 3, 0, 0},  // deeper lowers it at the start
        {L"\\Phone A\\", 0, 2, 1, 0},
        {L"", 0, 6, 1, 0},              // empty path counts as the root
        {L"\\Phone A\\DCIM", 0, 1, 1, 0},  // codes 1, 4, 5, 9 touch nothing
        {L"\\", 0, 4, 1, 0},
        {L"\\", 0, 5, 1, 0},
        {L"\\", 0, 9, 1, 0},
        {L"\\", 0, 8, 1, 1},            // code 8 never touches the move guard
        {L"\\x", 1, 7, 0, 1},           // codes 2, 3, 6, 7 never touch the delete guard
        {L"\\x\\y", 0, 8, 0, 0},
    };
    moveGuard = 0;
    deleteGuard = 0;
    for (const Step& s : steps) {
        FsStatusInfoW((WCHAR*)s.path, s.startOrEnd, s.operation);
        if (IsMoveGuardSet() != s.moveAfter || IsDeleteGuardSet() != s.deleteAfter) {
            printf("  after \"%ls\" %d %d\n", s.path, s.startOrEnd, s.operation);
        }
        CHECK_EQ(IsMoveGuardSet(), s.moveAfter);
        CHECK_EQ(IsDeleteGuardSet(), s.deleteAfter);
    }
    moveGuard = 0;
    deleteGuard = 0;
}

TEST(ShowErrorCutsAndUsesBothCallbacks) {
    std::wstring message(700, L'm');
    SetCallbacks(HostWithLog | HostWithRequest);
    ShowError(message.c_str());
    std::vector<HostCall> recorded = HostCalls();
    REQUIRE(recorded.size() == 2);
    CHECK_EQ(recorded[0].kind, HostCallLog);
    CHECK_EQ(recorded[0].pluginNr, 5);
    CHECK_EQ(recorded[0].value, 6);
    CHECK_EQ((int)recorded[0].first.size(), 599);
    CHECK_EQ(recorded[1].kind, HostCallRequest);
    CHECK_EQ(recorded[1].value, 8);
    CHECK_WSTR(recorded[1].first.c_str(), L"Vantrel");
    CHECK_EQ((int)recorded[1].second.size(), 599);
    CHECK_WSTR(recorded[1].answerOnEntry.c_str(), L"");
    CHECK_EQ(recorded[1].maxLen, 4);

    SetCallbacks(HostWithLog);
    ShowError(L"only logged");
    recorded = HostCalls();
    REQUIRE(recorded.size() == 1);
    CHECK_EQ(recorded[0].kind, HostCallLog);
    SetCallbacks(0);
    ShowError(L"nowhere");
    recorded = HostCalls();
    CHECK(recorded.empty());
    HostDetachFromState();
}

TEST(AskTextCutsPromptAndClearsAnswer) {
    std::wstring prompt(400, L'p');
    WCHAR answer[AskAnswerSize];
    lstrcpyW(answer, L"old");
    SetCallbacks(0);
    CHECK_EQ(AskText(L"question", answer), 0);
    CHECK_WSTR(answer, L"");

    SetCallbacks(HostWithLog | HostWithRequest);
    lstrcpyW(answer, L"old");
    CHECK_EQ(AskText(prompt.c_str(), answer), 1);
    std::vector<HostCall> recorded = HostCalls();
    REQUIRE(recorded.size() == 1);
    CHECK_EQ(recorded[0].value, 0);
    CHECK_WSTR(recorded[0].first.c_str(), L"Vantrel");
    CHECK_EQ((int)recorded[0].second.size(), 299);
    CHECK_WSTR(recorded[0].answerOnEntry.c_str(), L"");
    CHECK_EQ(recorded[0].maxLen, 64);
    CHECK_WSTR(answer, L"typed");
    HostDetachFromState();
}

static std::wstring SettingsPathFor(const std::wstring& folder, const wchar_t* fileName) {
    CreateDirectoryW(folder.c_str(), NULL);
    std::wstring dll = folder + L"\\" + fileName;
    if (!CopyFileW(VTestDllPath(), dll.c_str(), FALSE)) return L"(copy failed)";
    HMODULE module = LoadLibraryW(dll.c_str());
    if (module == NULL) return L"(load failed)";
    HMODULE saved = moduleHandle;
    moduleHandle = module;
    ComputeSettingsPath();
    std::wstring result = settingsPath;
    moduleHandle = saved;
    FreeLibrary(module);
    return result;
}

TEST(SettingsPathBesideTheLibrary) {
    std::wstring folder = VTestScratchDir();
    CHECK_WSTR(SettingsPathFor(folder, L"vantrel.dll").c_str(), (folder + L"\\vantrel.ini").c_str());
    CHECK_WSTR(SettingsPathFor(folder, L"other.dll").c_str(), (folder + L"\\vantrel.ini").c_str());
}

TEST(SettingsPathEmptyWhenTheLibraryPathIsTooLong) {
    // A folder deep enough that the library's path no longer fits the fetch:
    // no settings path at all, rather than a cut one somewhere else.
    std::wstring folder = VTestScratchDir();
    while (folder.size() < 250) {
        folder += L"\\deeper-folder";
        CreateDirectoryW(folder.c_str(), NULL);
    }
    std::wstring result = SettingsPathFor(folder, L"vantrel.dll");
    if (result == L"(load failed)") {
        printf("  this system cannot load a library from a path of %d characters; nothing to check\n",
               (int)folder.size());
        return;
    }
    CHECK_WSTR(result.c_str(), L"");
}
