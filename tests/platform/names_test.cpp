// Linux names through UTF-16 and back.
#include <gtest/gtest.h>

#include <string>

#include "platform/posix/posix.h"

namespace aclone {
namespace {

// Takes names from Linux bytes to UTF-16 and back and checks that nothing is lost, then checks the
// path conversion and the surrogate helpers beneath it. Decode calls DecodeBytes twice, first
// without a buffer for the size and then to fill it, and expects both counts to agree. Encode
// turns units back into bytes, and most round trips are Encode applied to Decode. The escape flag
// decides whether a backslash stays part of a name or becomes a separator on the way back.
std::u16string Decode(const std::string& bytes, bool escapeBackslash = true) {
    std::size_t n = posix::DecodeBytes(bytes.data(), bytes.size(), nullptr, 0, escapeBackslash);
    std::u16string out(n, u'\0');
    EXPECT_EQ(n, posix::DecodeBytes(bytes.data(), bytes.size(), out.data(), out.size(), escapeBackslash));
    return out;
}

// Passes '/' as the separator, so a plain backslash unit comes out as '/', while the escaped unit
// 0xF05C comes out as a backslash byte.
std::string Encode(const std::u16string& units) {
    std::string out;
    posix::EncodeUnits(units.data(), units.size(), out, '/');
    return out;
}

TEST(Names, EveryByteValueSurvivesTheRoundTrip) {
    // Zero and '/' are left out because a Linux name can hold neither. The letters around the byte
    // make a lead byte such as 0xC3 an incomplete sequence.
    for (int b = 1; b < 256; ++b) {
        if (b == '/') continue;
        std::string name = "a";
        name += static_cast<char>(b);
        name += "z";
        EXPECT_EQ(Encode(Decode(name)), name) << "byte " << b;
    }
}

TEST(Names, TextThatIsNotUtf8SurvivesExactly) {
    const std::string cases[] = {
        "\xff\xfe",            // never UTF-8
        "\xc3",                // cut sequence
        "\xe2\x82",            // cut three-byte sequence
        "\xc0\xaf",            // overlong '/'
        "\xed\xa0\x80",        // an encoded surrogate
        "\xef\x81\x9c",        // the UTF-8 form of the backslash stand-in
        "\xf4\x90\x80\x80",    // past U+10FFFF
        "caf\xc3\xa9-\xd0\xb4\xd0\xb0\xf0\x9f\x98\x80",  // valid: Latin, Cyrillic, emoji
    };
    for (const std::string& name : cases) EXPECT_EQ(Encode(Decode(name)), name);
}

TEST(Names, ValidUtf8DecodesToUtf16) {
    EXPECT_EQ(Decode("\xd0\xb4\xd0\xb0"), u"\u0434\u0430");
    EXPECT_EQ(Decode("\xf0\x9f\x98\x80"), u"\U0001F600");
    // A byte that is not valid UTF-8 becomes 0xDC00 plus the byte, here 0xDCFF. A low surrogate
    // standing alone does not occur in well-formed UTF-16, so it cannot be confused with decoded
    // text.
    EXPECT_EQ(Decode("\xff"), std::u16string(1, char16_t(0xDCFF)));
}

TEST(Names, BackslashInANameIsNeverASeparator) {
    std::u16string wide = Decode("a\\b");
    EXPECT_EQ(wide, (std::u16string{u'a', char16_t(0xF05C), u'b'}));
    // Encode does not treat the drive specially, so substr(2) cuts "Z:" off. The separators turn
    // into '/', the escaped unit back into the name's backslash.
    EXPECT_EQ(Encode(u"Z:\\dir\\" + wide).substr(2), "/dir/a\\b");
    // Without escaping (arguments), '\' is a separator on the way back.
    EXPECT_EQ(Encode(Decode("a\\b", false)), "a/b");
}

// Drive Z in either case, with or without a trailing separator, and a path without a drive start
// at the Linux root. Another drive, a share and the empty path are refused, each with its own
// code.
TEST(Names, Win32PathsNameLinuxPaths) {
    struct Row {
        std::u16string path;
        bool ok;
        std::string linux;
        DWORD code;
    };
    const Row rows[] = {
        {u"Z:\\srv\\data", true, "/srv/data", 0},
        {u"z:/srv/data", true, "/srv/data", 0},
        {u"Z:\\", true, "/", 0},
        {u"Z:", true, "/", 0},
        {u"\\srv", true, "/srv", 0},
        {u"C:\\x", false, "", ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share", false, "", ERROR_BAD_NET_NAME},
        {u"", false, "", ERROR_INVALID_NAME},
    };
    for (const Row& r : rows) {
        std::string out;
        SetLastError(0);
        EXPECT_EQ(posix::LinuxPath(r.path.c_str(), out), r.ok);
        if (r.ok) {
            EXPECT_EQ(out, r.linux);
        } else {
            // The code is compared only on failure, since a successful conversion promises nothing
            // about the last error.
            EXPECT_EQ(GetLastError(), r.code);
        }
    }
}

// A code point past U+FFFF as its surrogate pair and back, the pair as a
// name's UTF-8 and back, and the units next to the surrogate ranges.
TEST(Names, SurrogatePairs) {
    struct Case {
        char32_t point;
        char16_t high;
        char16_t low;
        std::string utf8;
    } cases[] = {
        {0x10000, 0xD800, 0xDC00, "\xF0\x90\x80\x80"},
        {0x1F600, 0xD83D, 0xDE00, "\xF0\x9F\x98\x80"},
        {0x10FFFF, 0xDBFF, 0xDFFF, "\xF4\x8F\xBF\xBF"},
    };
    // For 0x1F600, taking off 0x10000 leaves 0xF600. Its upper ten bits, 0x3D, added to 0xD800
    // give 0xD83D; its lower ten, 0x200, added to 0xDC00 give 0xDE00.
    for (const Case& c : cases) {
        EXPECT_EQ(posix::HighSurrogateOf(c.point), c.high) << static_cast<unsigned>(c.point);
        EXPECT_EQ(posix::LowSurrogateOf(c.point), c.low) << static_cast<unsigned>(c.point);
        EXPECT_EQ(posix::FromSurrogates(c.high, c.low), c.point) << static_cast<unsigned>(c.point);
        EXPECT_EQ(Decode(c.utf8), std::u16string({c.high, c.low}));
        EXPECT_EQ(Encode(std::u16string({c.high, c.low})), c.utf8);
    }
    // The values sit on both sides of each limit: high surrogates run from 0xD800 to 0xDBFF, low
    // ones from 0xDC00 to 0xDFFF.
    for (unsigned u : {0xD7FFu, 0xDC00u, 0xDFFFu, 0xE000u}) EXPECT_EQ(posix::IsHighSurrogate(u), false) << u;
    for (unsigned u : {0xD800u, 0xDBFFu}) EXPECT_EQ(posix::IsHighSurrogate(u), true) << u;
    for (unsigned u : {0xDBFFu, 0xE000u}) EXPECT_EQ(posix::IsLowSurrogate(u), false) << u;
    for (unsigned u : {0xDC00u, 0xDFFFu}) EXPECT_EQ(posix::IsLowSurrogate(u), true) << u;
}

}  // namespace
}  // namespace aclone
