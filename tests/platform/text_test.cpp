// The system version and the text conversions: UTF-8 arguments to UTF-16,
// paths to UTF-8, and text to the character set of real locales.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <clocale>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/posix.h"
#include "support/seam.h"

namespace aclone {
namespace {

constexpr char16_t Esc(unsigned char byte) {
    return static_cast<char16_t>(0xDC00 + byte);
}

// Switches the process to a real locale for one test and back to C after.
class InLocale {
   public:
    explicit InLocale(const char* name) : ok_(std::setlocale(LC_ALL, name) != nullptr) {}
    ~InLocale() { std::setlocale(LC_ALL, "C"); }
    bool ok() const { return ok_; }

   private:
    bool ok_;
};

std::string Oem(const std::string& text) {
    std::vector<char> out(text.size() + 1, '\x55');
    EXPECT_TRUE(CharToOemA(text.c_str(), out.data()));
    return std::string(out.data());
}

TEST(Version, NtPlatformWithTheKernelNumbers) {
    OSVERSIONINFOA info = {};
    info.dwOSVersionInfoSize = sizeof info;
    ASSERT_EQ(sizeof info, 148u);
    ASSERT_TRUE(GetVersionExA(&info));
    EXPECT_EQ(info.dwPlatformId, VER_PLATFORM_WIN32_NT);
    utsname names;
    ASSERT_EQ(uname(&names), 0);
    unsigned major = 0, minor = 0, patch = 0;
    std::sscanf(names.release, "%u.%u.%u", &major, &minor, &patch);
    EXPECT_EQ(info.dwMajorVersion, major);
    EXPECT_EQ(info.dwMinorVersion, minor);
    EXPECT_EQ(info.dwBuildNumber, patch);
    EXPECT_EQ(info.szCSDVersion[0], 0);

    for (DWORD size : {0u, 147u, 149u, 156u}) {
        info.dwOSVersionInfoSize = size;
        EXPECT_FALSE(GetVersionExA(&info)) << size;
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
    SeamFail(SeamCall::GetVersionExA, ERROR_ACCESS_DENIED);
    info.dwOSVersionInfoSize = sizeof info;
    EXPECT_FALSE(GetVersionExA(&info));
    EXPECT_EQ(GetLastError(), ERROR_ACCESS_DENIED);
    SeamReset();
}

TEST(MultiByte, DecodesArgumentsWithTheNameEscapes) {
    struct Case {
        std::string in;
        std::u16string out;
    };
    const Case cases[] = {
        {"abc", u"abc"},
        {"a\\b", u"a\\b"},  // a '\' stays a separator in an argument
        {"\xd0\xb4\xd0\xb0", u"\u0434\u0430"},
        {"\xf0\x9f\x98\x80", u"\U0001F600"},
        {"\xff\xc3", std::u16string{Esc(0xFF), Esc(0xC3)}},
        {"\xef\x81\x9c", std::u16string{Esc(0xEF), Esc(0x81), Esc(0x9C)}},
        {"", u""},
    };
    for (const Case& c : cases) {
        WCHAR out[64];
        int n = MultiByteToWideChar(CP_ACP, MB_PRECOMPOSED, c.in.c_str(), -1, out, 64);
        // -1: the terminator is converted and counted.
        ASSERT_EQ(n, static_cast<int>(c.out.size()) + 1) << c.in;
        EXPECT_EQ(std::u16string(out, n - 1), c.out);
        EXPECT_EQ(out[n - 1], 0);
        // UTF-8 is the same conversion.
        WCHAR same[64];
        EXPECT_EQ(MultiByteToWideChar(CP_UTF8, 0, c.in.c_str(), -1, same, 64), n);
        EXPECT_EQ(std::u16string(same, n), std::u16string(out, n));
    }
}

TEST(MultiByte, SizeContract) {
    const char* text = "\xd0\xb4xyz";  // 5 units with the terminator
    WCHAR out[8];
    for (WCHAR& c : out) c = 0xABCD;
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, nullptr, 0), 5);  // the size needed
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, out, 0), 5);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, out, 4), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    for (WCHAR c : out) EXPECT_EQ(c, 0xABCD);  // nothing written
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, 3, out, 8), 2);  // no terminator when counted
    EXPECT_EQ(out[2], 0xABCD);
    SetLastError(77);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, text, -1, out, 5), 5);
    EXPECT_EQ(GetLastError(), 77u);

    struct Bad {
        UINT codePage;
        DWORD flags;
        const char* text;
        int bytes;
        int outUnits;
        DWORD code;
    };
    const Bad bad[] = {
        {.codePage = 1251, .flags = 0, .text = "x", .bytes = -1, .outUnits = 8, .code = ERROR_INVALID_PARAMETER},
        {.codePage = CP_ACP, .flags = 0, .text = nullptr, .bytes = -1, .outUnits = 8, .code = ERROR_INVALID_PARAMETER},
        {.codePage = CP_ACP, .flags = 0, .text = "x", .bytes = 0, .outUnits = 8, .code = ERROR_INVALID_PARAMETER},
        {.codePage = CP_ACP, .flags = 0, .text = "x", .bytes = -2, .outUnits = 8, .code = ERROR_INVALID_PARAMETER},
        {.codePage = CP_ACP, .flags = 0, .text = "x", .bytes = -1, .outUnits = -1, .code = ERROR_INVALID_PARAMETER},
        {.codePage = CP_ACP, .flags = MB_ERR_INVALID_CHARS, .text = "a\xff", .bytes = -1, .outUnits = 8, .code = 1113},
    };
    for (const Bad& b : bad) {
        EXPECT_EQ(MultiByteToWideChar(b.codePage, b.flags, b.text, b.bytes, out, b.outUnits), 0);
        EXPECT_EQ(GetLastError(), b.code);
    }
    SeamFail(SeamCall::MultiByteToWideChar, ERROR_NOT_ENOUGH_MEMORY);
    EXPECT_EQ(MultiByteToWideChar(CP_ACP, 0, "x", -1, out, 8), 0);
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    SeamReset();
}

TEST(WideChar, PathsToUtf8) {
    struct Case {
        std::u16string in;
        std::string out;
        bool replaced;
    };
    const Case cases[] = {
        {u"Z:\\a\\b", "Z:\\a\\b", false},
        {u"\u0434\u0430", "\xd0\xb4\xd0\xb0", false},
        {u"\U0001F600", "\xf0\x9f\x98\x80", false},
        {std::u16string{u'a', 0xF05C, u'b'}, "a\\b", false},              // the '\' of a name
        {std::u16string{u'a', Esc(0xFF), u'b'}, "a\xef\xbf\xbd" "b", true},  // an escaped byte
        {std::u16string{0xD800, u'x'}, "\xef\xbf\xbdx", true},             // a lone surrogate
        {std::u16string{0xDC00}, "\xef\xbf\xbd", true},
    };
    for (const Case& c : cases) {
        char out[64];
        BOOL used = 7;
        int n = WideCharToMultiByte(CP_ACP, 0, c.in.c_str(), -1, out, 64, nullptr, &used);
        ASSERT_EQ(n, static_cast<int>(c.out.size()) + 1);
        EXPECT_EQ(std::string(out), c.out);
        EXPECT_EQ(used, c.replaced ? TRUE : FALSE);
        // UTF-8 without the default-character arguments: the same bytes.
        char same[64];
        EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, c.in.c_str(), -1, same, 64, nullptr, nullptr), n);
        EXPECT_EQ(std::string(same), c.out);
    }
    // A default character of one ASCII byte replaces; any other gives '?'.
    const std::u16string odd{u'a', Esc(0x80)};
    char out[16];
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, odd.c_str(), -1, out, 16, "_", nullptr), 3);
    EXPECT_STREQ(out, "a_");
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, odd.c_str(), -1, out, 16, "\xd0\xb4", nullptr), 3);
    EXPECT_STREQ(out, "a?");
}

TEST(WideChar, SizeContract) {
    const std::u16string in = u"\u0434xy";  // 5 bytes with the terminator
    char out[8];
    std::memset(out, 0x55, sizeof out);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, in.c_str(), -1, nullptr, 0, nullptr, nullptr), 5);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, in.c_str(), -1, out, 4, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(out[4], 0x55);  // never past the given size
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, in.c_str(), 2, out, 8, nullptr, nullptr), 3);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, in.c_str(), -1, out, 5, nullptr, nullptr), 5);
    EXPECT_STREQ(out, "\xd0\xb4xy");
    // A long path fills exactly the room it needs.
    std::u16string longPath(6000, u'\u0434');
    std::vector<char> big(10230);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, longPath.c_str(), -1, big.data(), 10230, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);

    BOOL used;
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, in.c_str(), -1, out, 8, "?", nullptr), 0);
    EXPECT_EQ(GetLastError(), ERROR_INVALID_PARAMETER);
    EXPECT_EQ(WideCharToMultiByte(CP_UTF8, 0, in.c_str(), -1, out, 8, nullptr, &used), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, in.c_str(), 0, out, 8, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0, nullptr, -1, out, 8, nullptr, nullptr), 0);
    EXPECT_EQ(WideCharToMultiByte(CP_ACP, 0x80, std::u16string{Esc(0x99)}.c_str(), -1, out, 8, nullptr, nullptr), 0);
    EXPECT_EQ(GetLastError(), 1113u);
}

TEST(Oem, CharacterSetOfTheLocale) {
    // UTF-8 "Привет, €日\xff" in each locale: what it lacks becomes '?', the
    // output never gets longer than the input.
    const std::string text = "\xd0\x9f\xd1\x80\xd0\xb8\xd0\xb2\xd0\xb5\xd1\x82, \xe2\x82\xac\xe6\x97\xa5\xff 100%";
    struct Case {
        const char* locale;
        std::string out;
    };
    const Case cases[] = {
        {"C", text},
        {"POSIX", text},
        {"ru_RU.UTF-8", text},
        {"ru_RU.KOI8-R", "\xf0\xd2\xc9\xd7\xc5\xd4, ??? 100%"},
        {"ru_RU.CP1251", "\xcf\xf0\xe8\xe2\xe5\xf2, \x88?? 100%"},
    };
    for (const Case& c : cases) {
        InLocale locale(c.locale);
        if (!locale.ok()) {
            ADD_FAILURE() << "locale " << c.locale << " is missing (scripts/install-deps.sh generates it)";
            continue;
        }
        EXPECT_EQ(Oem(text), c.out) << c.locale;
        // In place.
        std::string inPlace = text;
        ASSERT_TRUE(CharToOemA(inPlace.data(), inPlace.data()));
        EXPECT_EQ(std::string(inPlace.c_str()), c.out) << c.locale;
    }
}

TEST(Oem, ControlCharactersNeverReachTheTerminal) {
    // A name may hold any byte: escape sequences, carriage returns, bells and
    // C1 controls become '?'; the line feed and the tab of the program's own
    // texts stay.
    const std::string text = "a\x1b[31mb\rc\x07\x7f\x08\tok\n\xc2\x9b" "2J\xc2\xa0";
    struct Case {
        const char* locale;
        std::string out;
    };
    const Case cases[] = {
        {"C", "a?[31mb?c???\tok\n?2J\xc2\xa0"},
        {"ru_RU.UTF-8", "a?[31mb?c???\tok\n?2J\xc2\xa0"},
        {"ru_RU.KOI8-R", "a?[31mb?c???\tok\n?2J\x9a"},
    };
    for (const Case& c : cases) {
        InLocale locale(c.locale);
        ASSERT_TRUE(locale.ok()) << c.locale;
        EXPECT_EQ(Oem(text), c.out) << c.locale;
        char out[64];
        std::memset(out, 0x55, sizeof out);
        ASSERT_TRUE(CharToOemBuffA(text.c_str(), out, static_cast<DWORD>(text.size())));
        EXPECT_EQ(std::string(out), c.out) << c.locale;
    }
}

TEST(Oem, DirectionControlsNeverReachTheTerminal) {
    // Each character that steers the direction of the text around it becomes
    // one '?', in every locale, in the middle of a name, at its end, and in a
    // text that must stay on one line; the characters around it, and those
    // next to it in the code chart that steer nothing, stay as they are.
    const struct {
        const char* name;
        const char* utf8;
    } controls[] = {
        {"U+061C ALM", "\xd8\x9c"}, {"U+200E LRM", "\xe2\x80\x8e"}, {"U+200F RLM", "\xe2\x80\x8f"},
        {"U+202A LRE", "\xe2\x80\xaa"}, {"U+202B RLE", "\xe2\x80\xab"}, {"U+202C PDF", "\xe2\x80\xac"},
        {"U+202D LRO", "\xe2\x80\xad"}, {"U+202E RLO", "\xe2\x80\xae"}, {"U+2066 LRI", "\xe2\x81\xa6"},
        {"U+2067 RLI", "\xe2\x81\xa7"}, {"U+2068 FSI", "\xe2\x81\xa8"}, {"U+2069 PDI", "\xe2\x81\xa9"},
    };
    const std::string name = "\xd1\x84\xd0\xbe\xd1\x82\xd0\xbe";  // "фото"
    const std::string koi8Name = "\xc6\xcf\xd4\xcf";
    for (const char* locale : {"C.UTF-8", "ru_RU.UTF-8", "ru_RU.KOI8-R"}) {
        InLocale in(locale);
        ASSERT_TRUE(in.ok()) << locale;
        const std::string shownName = std::strstr(locale, "KOI8") != nullptr ? koi8Name : name;
        for (const auto& c : controls) {
            const std::string text = name + c.utf8 + "gpj.exe" + c.utf8;
            const std::string shown = shownName + "?gpj.exe?";
            EXPECT_EQ(Oem(text), shown) << locale << " " << c.name;
            std::string oneLine = text + "\n";
            oneLine.resize(posix::ToTerminalText(oneLine.data(), oneLine.size(), oneLine.data(), true));
            EXPECT_EQ(oneLine, shown + "?") << locale << " " << c.name;
        }
    }
    // Neighbours that steer nothing: U+061B, U+200D (which joins emoji),
    // U+202F (a narrow no-break space), U+2065 and U+206A.
    InLocale in("C.UTF-8");
    ASSERT_TRUE(in.ok());
    for (const char* kept : {"\xd8\x9b", "\xe2\x80\x8d", "\xe2\x80\xaf", "\xe2\x81\xa5", "\xe2\x81\xaa"}) {
        const std::string text = std::string("a") + kept + "b";
        EXPECT_EQ(Oem(text), text);
    }
    // A sequence cut short is no control (and no character either).
    EXPECT_EQ(Oem("a\xe2\x80"), "a\xe2\x80");
}

TEST(Oem, BoundedConversion) {
    InLocale locale("ru_RU.KOI8-R");
    ASSERT_TRUE(locale.ok());
    const std::string text = "\xd0\xb0\xd0\xb1xy";  // "абxy": 6 bytes, 4 characters
    // Exactly n input bytes, a NUL after fewer output bytes, nothing past n.
    char out[16];
    std::memset(out, 0x55, sizeof out);
    ASSERT_TRUE(CharToOemBuffA(text.c_str(), out, 4));
    EXPECT_EQ(std::string(out), "\xc1\xc2");
    EXPECT_EQ(out[3], 0x55);
    // A character cut at the end of the piece is not taken for a whole one.
    std::memset(out, 0x55, sizeof out);
    ASSERT_TRUE(CharToOemBuffA(text.c_str(), out, 3));
    EXPECT_EQ(std::string(out), "\xc1?");
    // In place.
    std::string inPlace = text;
    ASSERT_TRUE(CharToOemBuffA(inPlace.data(), inPlace.data(), 6));
    EXPECT_EQ(std::string(inPlace.c_str()), "\xc1\xc2xy");

    std::setlocale(LC_ALL, "C");
    std::memset(out, 0x55, sizeof out);
    ASSERT_TRUE(CharToOemBuffA(text.c_str(), out, 6));
    EXPECT_EQ(std::string(out, 6), text);
    EXPECT_EQ(out[6], 0x55);  // all n written: no terminator added

    SeamFail(SeamCall::CharToOemA, ERROR_INVALID_PARAMETER);
    EXPECT_FALSE(CharToOemA("x", out));
    SeamReset();
}

TEST(Oem, LongTextInPieces) {
    // As the output does it: a long text converted in pieces that end on a
    // character, never past the piece.
    InLocale locale("ru_RU.KOI8-R");
    ASSERT_TRUE(locale.ok());
    std::string text;
    for (int i = 0; i < 4000; ++i) text += "\xd0\xb4z";  // "дz" x 4000: 12000 bytes
    std::string converted;
    const char* p = text.c_str();
    const std::size_t piece = 5119;
    while (*p != 0) {
        const char* end = p;
        while (*end != 0) {
            const char* next = CharNextA(end);
            if (static_cast<std::size_t>(next - p) > piece) break;
            end = next;
        }
        std::vector<char> buffer(piece + 1);
        ASSERT_TRUE(CharToOemBuffA(p, buffer.data(), static_cast<DWORD>(end - p)));
        converted += std::string(buffer.data());
        p = end;
    }
    std::string want;
    for (int i = 0; i < 4000; ++i) want += "\xc4z";
    EXPECT_EQ(converted, want);
}

TEST(CharNext, StepsOverOneCharacter) {
    struct Case {
        std::string text;
        int step;
    };
    const Case cases[] = {
        {"a", 1},         {"\xd0\xb4", 2},     {"\xe2\x82\xac", 3}, {"\xf0\x9f\x98\x80", 4},
        {"\xff", 1},      {"\xd0", 1},         {"\xe2\x82", 1},     {"\xc0\xaf", 1},
        {"\xed\xa0\x80", 1}, {"", 0},
    };
    for (const Case& c : cases) {
        const char* p = c.text.c_str();
        EXPECT_EQ(CharNextA(p) - p, c.step) << c.text.size();
    }
}

}  // namespace
}  // namespace aclone
