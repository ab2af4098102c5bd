// Names that Windows cannot hold. Pure text checks: no name here ever
// reaches a file function.
#include "vtest.h"

#include "plugin/windows_names.h"

#include <string>

TEST(NamesWindowsCannotHold) {
    struct Case {
        std::wstring name;
        int refused;
    };
    const Case cases[] = {
        // Characters that change what a file call does.
        {L"a.txt:x", 1}, {L"a<b", 1}, {L"a>b", 1}, {L"say \"hi\"", 1}, {L"a|b", 1}, {L"why?", 1}, {L"*.jpg", 1},
        {L"tab\there", 1}, {std::wstring(L"a") + (wchar_t)1, 1}, {std::wstring(L"a") + (wchar_t)31, 1},
        // Windows drops a trailing dot or space, so another name is reached.
        {L"name.", 1}, {L"name ", 1}, {L"...", 1}, {L" ", 1},
        // Devices, alone, with an extension, in any case, with spaces before the dot.
        {L"nul", 1}, {L"NUL", 1}, {L"Nul.txt", 1}, {L"nul.tar.gz", 1}, {L"nul .txt", 1}, {L"con", 1},
        {L"prn", 1}, {L"aux.c", 1}, {L"com1", 1}, {L"COM9.log", 1}, {L"lpt1", 1}, {L"LpT9", 1},
        // Look-alikes are ordinary names.
        {L"nulx", 0}, {L"console", 0}, {L"com10", 0}, {L"com0", 0}, {L"lpt", 0}, {L"xnul", 0}, {L".nul", 0},
        {L"nul_1.txt", 0}, {L"con-fig", 0}, {L"a.txt", 0}, {L" lead", 0}, {L".hidden", 0}, {L"\u00fcber", 0},
        {L"a b.c", 0}, {L"\u0080", 0},
    };
    for (const Case& c : cases) {
        if (IsNameWindowsCannotHold(c.name.c_str()) != c.refused) printf("  name \"%ls\"\n", c.name.c_str());
        CHECK_EQ(IsNameWindowsCannotHold(c.name.c_str()), c.refused);
    }
}

TEST(OnlyTheLastComponentOfALocalPathCounts) {
    struct Case {
        const wchar_t* path;
        int refused;
    };
    const Case cases[] = {
        {L"C:\\dl\\nul", 1},        {L"C:\\dl\\NUL.txt", 1}, {L"C:\\dl/con", 1},   {L"\\\\?\\C:\\dl\\com1", 1},
        {L"C:\\dl\\a.txt:x", 1},    {L"C:\\dl\\nul.", 1},    {L"C:\\dl\\nul ", 1},   {L"nul", 1},
        {L"C:nul", 1},              {L"C:\\dl\\name.", 1},   {L"C:\\dl\\name ", 1},   {L"C:\\dl.\\a.txt", 0},
        {L"C:\\nul\\a.txt", 0},     {L"C:\\dl\\nulx", 0},    {L"C:\\dl\\a.txt", 0}, {L"\\\\?\\C:\\dl\\a.txt", 0},
        {L"\\\\server\\share\\a", 0},
    };
    for (const Case& c : cases) {
        if (IsLocalNameRefused(c.path) != c.refused) printf("  path \"%ls\"\n", c.path);
        CHECK_EQ(IsLocalNameRefused(c.path), c.refused);
    }
}
