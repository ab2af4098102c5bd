// The path model: depth, split into phone name and phone path, safe names.
#include "vtest.h"

#include "plugin/path_model.h"

#include <string>

TEST(PathDepthCountsComponents) {
    struct Case {
        const wchar_t* path;
        int depth;
    } cases[] = {
        {L"", 0},           {L"\\", 0},           {L"\\\\\\", 0},          {L"\\Phone A", 1},
        {L"\\Phone A\\", 1}, {L"Phone A", 1},       {L"\\Phone A\\DCIM", 2}, {L"Phone A\\DCIM", 2},
        {L"\\Phone A\\\\DCIM\\", 2}, {L"\\p\\.\\..", 3}, {L"\\p\\DCIM\\a.jpg", 3},
    };
    for (const Case& c : cases) {
        int depth = PathDepth(c.path);
        if (depth != c.depth) printf("  path \"%ls\"\n", c.path);
        CHECK_EQ(depth, c.depth);
    }
    CHECK_EQ(PathDepth(NULL), 0);
}

TEST(SplitPhonePathTable) {
    std::wstring longName(70, L'n');
    std::wstring longNameCut(63, L'n');
    struct Case {
        std::wstring path;
        const wchar_t* name;
        const char* phonePath;
    } cases[] = {
        {L"\\Phone A\\DCIM\\Camera\\a.jpg", L"Phone A", "/DCIM/Camera/a.jpg"},
        {L"\\Phone A", L"Phone A", "/"},
        {L"\\Phone A\\", L"Phone A", "/"},
        {L"\\\\Phone A\\DCIM", L"Phone A", "/DCIM"},
        {L"Phone A\\DCIM", L"Phone A", "/DCIM"},
        {L"\\Phone A\\DCIM\\", L"Phone A", "/DCIM/"},
        {L"\\Phone A\\DCIM\\\\x", L"Phone A", "/DCIM//x"},
        {L"\\" + longName + L"\\x", longNameCut.c_str(), "/x"},
        {L"\\p\\\u00fcber", L"p", "/\xc3\xbc" "ber"},
    };
    for (const Case& c : cases) {
        WCHAR name[PhoneNameSize];
        char phonePath[PhonePathSize];
        CHECK_EQ(SplitPhonePath(c.path.c_str(), name, phonePath), 1);
        CHECK_WSTR(name, c.name);
        CHECK_STR(phonePath, c.phonePath);
    }
}

TEST(SplitPhonePathRefusals) {
    // Nothing to split, a rest too long to send whole, a lone surrogate: the
    // buffers stay untouched so no cut or empty path can reach the phone.
    std::wstring rest2047 = L"\\p" + std::wstring(L"\\") + std::wstring(2046, L'x');
    std::wstring rest2048 = rest2047 + L"y";
    std::wstring loneSurrogate = L"\\p\\a";
    loneSurrogate += (wchar_t)0xD800;
    const wchar_t* refused[] = {L"", L"\\", L"\\\\", rest2048.c_str(), loneSurrogate.c_str()};
    for (const wchar_t* path : refused) {
        WCHAR name[PhoneNameSize] = L"untouched";
        char phonePath[PhonePathSize] = "untouched";
        CHECK_EQ(SplitPhonePath(path, name, phonePath), 0);
        CHECK_WSTR(name, L"untouched");
        CHECK_STR(phonePath, "untouched");
    }
    WCHAR name[PhoneNameSize];
    char phonePath[PhonePathSize];
    CHECK_EQ(SplitPhonePath(rest2047.c_str(), name, phonePath), 1);
    CHECK_EQ((int)strlen(phonePath), 2047);
}

TEST(SplitPhonePathWidestCharactersFit) {
    // 2047 characters outside the basic Latin range (3 UTF-8 bytes each) fit
    // the 6144-byte phone path.
    std::wstring path = L"\\p\\" + std::wstring(2046, (wchar_t)0x20AC);
    WCHAR name[PhoneNameSize];
    char phonePath[PhonePathSize];
    REQUIRE(SplitPhonePath(path.c_str(), name, phonePath) == 1);
    CHECK_EQ((int)strlen(phonePath), 1 + 2046 * 3);
}

TEST(SanitizeNameTable) {
    struct Case {
        const wchar_t* in;
        const wchar_t* out;
    } cases[] = {
        {L"a:b", L"a_b"},           {L"[Office]", L"_Office_"}, {L"key=value", L"key_value"},
        {L"\t", L"_"},              {L"", L"phone"},            {L"a\\b/c*d?e\"f<g>h|i", L"a_b_c_d_e_f_g_h_i"},
        {L"Pixel 7", L"Pixel 7"},   {L"\u00fcber", L"\u00fcber"},
    };
    for (const Case& c : cases) {
        WCHAR name[64];
        lstrcpyW(name, c.in);
        SanitizeName(name);
        CHECK_WSTR(name, c.out);
    }
}
