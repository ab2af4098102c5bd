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
    std::wstring name63(63, L'n');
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
        {L"\\" + name63 + L"\\x", name63.c_str(), "/x"},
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
    // Nothing to split, a phone name or a rest too long to send whole, a lone
    // surrogate: the phone path stays untouched so no cut or empty path can
    // reach the phone, and the reason is given. The phone name is filled only
    // where the refusal is about the rest, so that the log can name the phone.
    std::wstring rest2047 = L"\\p" + std::wstring(L"\\") + std::wstring(2046, L'x');
    std::wstring rest2048 = rest2047 + L"y";
    std::wstring loneSurrogate = L"\\p\\a";
    loneSurrogate += (wchar_t)0xD800;
    // The first 63 characters name another phone's section.
    std::wstring name64 = L"\\" + std::wstring(64, L'n') + L"\\DCIM";
    std::wstring name70 = std::wstring(70, L'n');
    struct Case {
        std::wstring path;
        int refusal;
        const wchar_t* name;
    };
    const Case cases[] = {
        {L"", SplitNoPhoneName, L"untouched"},
        {L"\\", SplitNoPhoneName, L"untouched"},
        {L"\\\\", SplitNoPhoneName, L"untouched"},
        {name64, SplitNameTooLong, L"untouched"},
        {name70, SplitNameTooLong, L"untouched"},
        {rest2048, SplitRestTooLong, L"p"},
        {loneSurrogate, SplitRestNotConvertible, L"p"},
    };
    for (const Case& c : cases) {
        WCHAR name[PhoneNameSize] = L"untouched";
        char phonePath[PhonePathSize] = "untouched";
        int refusal = -1;
        CHECK_EQ(SplitPhonePath(c.path.c_str(), name, phonePath, &refusal), 0);
        CHECK_EQ(refusal, c.refusal);
        CHECK_WSTR(name, c.name);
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

TEST(SafePhoneNamesAreTheOnesAGreetingCanGive) {
    std::wstring name63(63, L'p');
    std::wstring name64(64, L'p');
    struct Case {
        std::wstring name;
        int safe;
    };
    const Case cases[] = {
        {L"Pixel 7", 1}, {L"\u00fcber", 1}, {name63, 1},         {L"phone", 1},
        {name64, 0},     {L"", 0},           {L"Phone A\\DCIM", 0}, {L"a/b", 0},
        {L"a:b", 0},     {L"[x]", 0},        {L"k=v", 0},         {L"tab\there", 0},
        {L"q?", 0},      {L"\"", 0},         {L"<>", 0},          {L"a|b", 0},
        {L"*", 0},
    };
    for (const Case& c : cases) {
        if (IsSafePhoneName(c.name.c_str()) != c.safe) printf("  name \"%ls\"\n", c.name.c_str());
        CHECK_EQ(IsSafePhoneName(c.name.c_str()), c.safe);
    }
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
