// How a raw command line (as the Windows entry point gets it) becomes the
// argument vector.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "main/run.h"

namespace aclone {
namespace {

// A stand-in double-byte code page: every byte from 0x81 up begins a
// two-byte character, whatever follows it (0x95 0x5C is such a character in
// the Japanese code page; the second byte may be any byte here, a quote too).
bool HighLeadByte(unsigned char byte) {
    return byte >= 0x81;
}

// Splits with buffers of exactly the documented sizes, each followed by a
// guard that must survive.
std::vector<std::string> Split(const std::string& line, bool (*isLeadByte)(unsigned char) = nullptr) {
    const char guard = '\x5A';
    std::size_t maxArgs = line.size() / 2 + 1;
    std::vector<char> out(line.size() + 1 + 1, guard);
    std::vector<char*> argv(maxArgs + 1 + 1, nullptr);
    char* const guardPointer = out.data();
    argv.back() = guardPointer;
    int count = SplitCommandLine(line.c_str(), out.data(), argv.data(), static_cast<int>(maxArgs), isLeadByte);
    EXPECT_EQ(out.back(), guard) << "argument bytes overran for [" << line << "]";
    EXPECT_EQ(argv.back(), guardPointer) << "argument vector overran for [" << line << "]";
    EXPECT_GE(count, 0);
    EXPECT_LE(static_cast<std::size_t>(count), maxArgs);
    EXPECT_EQ(argv[static_cast<std::size_t>(count)], nullptr) << "the vector must end with a null pointer";
    std::vector<std::string> args;
    for (int i = 0; i < count; ++i) args.emplace_back(argv[static_cast<std::size_t>(i)]);
    return args;
}

struct SplitCase {
    const char* what;
    std::string line;
    std::vector<std::string> args;
    bool doubleByte;  // split with HighLeadByte
};

const std::vector<SplitCase> kCases = {
    {"program name alone", "aclone", {"aclone"}, false},
    {"empty line: an empty program name", "", {""}, false},
    {"line beginning with a blank: an empty program name", "  a b", {"", "a", "b"}, false},
    {"plain arguments", "aclone src dst", {"aclone", "src", "dst"}, false},
    {"runs of blanks and tabs separate; trailing ones add nothing", "aclone \t  src\t\tdst  \t ",
     {"aclone", "src", "dst"}, false},
    {"quoted section keeps blanks and tabs", "aclone \"C:\\My Data\" \"a\tb\"", {"aclone", "C:\\My Data", "a\tb"},
     false},
    {"quoted section opens and closes mid-argument", "aclone C:\\My\" \"Data\\x\" y\"z w",
     {"aclone", "C:\\My Data\\x yz", "w"}, false},
    {"adjacent quoted sections join", "aclone \"a\"\"b\"c", {"aclone", "abc"}, false},
    {"unclosed quote runs to the end of the line", "aclone \"C:\\a b   c", {"aclone", "C:\\a b   c"}, false},
    {"unclosed quote after a blank", "aclone a \"", {"aclone", "a", ""}, false},
    {"empty quoted argument", "aclone \"\" dst", {"aclone", "", "dst"}, false},
    {"empty quoted argument last", "aclone src \"\"", {"aclone", "src", ""}, false},
    {"two quotes in a row are one empty argument", "aclone \"\"\"\"", {"aclone", ""}, false},
    {"backslash quote is a literal quote outside a section", "aclone a\\\"b", {"aclone", "a\"b"}, false},
    {"backslash quote neither opens nor closes", "aclone \\\"a b\\\"", {"aclone", "\"a", "b\""}, false},
    {"backslash quote inside a section", "aclone \"a\\\" b\" c", {"aclone", "a\" b", "c"}, false},
    {"backslash quote before the closing quote keeps the section open", "aclone \"C:\\dir\\\" next",
     {"aclone", "C:\\dir\" next"}, false},
    {"other backslashes stand for themselves", "aclone C:\\dir\\ \\\\server\\share\\\\x a\\",
     {"aclone", "C:\\dir\\", "\\\\server\\share\\\\x", "a\\"}, false},
    {"a doubled backslash before a quote: one stays, one quotes", "aclone a\\\\\"b c\"",
     {"aclone", "a\\\"b", "c"}, false},
    {"wildcards stay as typed", "aclone *.* a?c \"*\"", {"aclone", "*.*", "a?c", "*"}, false},
    {"switches and log arguments are ordinary arguments", "aclone -l:e /s >log.txt \">>my log.txt\"",
     {"aclone", "-l:e", "/s", ">log.txt", ">>my log.txt"}, false},
    {"quoted program name with blanks", "\"C:\\Program Files\\Aclone\\aclone.exe\" -s",
     {"C:\\Program Files\\Aclone\\aclone.exe", "-s"}, false},
    {"backslashes of the program name are all literal", "\"C:\\tools\\\"aclone.exe a", {"C:\\tools\\aclone.exe", "a"},
     false},
    {"tab ends the program name", "aclone\tsrc", {"aclone", "src"}, false},
    // Double-byte characters: a second byte of 0x5C or 0x22 is no backslash
    // and no quote.
    {"second byte 0x5C before a quote is no backslash", "aclone C:\\\x95\\\"x y\"", {"aclone", "C:\\\x95\\x y"},
     true},
    {"the same bytes without double-byte characters", "aclone C:\\\x95\\\"x y\"", {"aclone", "C:\\\x95\"x", "y"},
     false},
    {"second byte 0x22 is no quote", "aclone \x81\" a", {"aclone", "\x81\"", "a"}, true},
    {"the same bytes without double-byte characters: a quote opens", "aclone \x81\" a", {"aclone", "\x81 a"}, false},
    {"second byte 0x20 is no blank", "aclone \x81 a", {"aclone", "\x81 a"}, true},
    {"double-byte character in the program name", "C:\\\x95\\\"\" a", {"C:\\\x95\\", "a"}, true},
    {"lead byte at the end of the line stands alone", "aclone a\x81", {"aclone", "a\x81"}, true},
};

TEST(SplitCommandLine, Cases) {
    for (const SplitCase& c : kCases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(Split(c.line, c.doubleByte ? HighLeadByte : nullptr), c.args) << "line [" << c.line << "]";
    }
}

TEST(SplitCommandLine, StopsAtMaxArgs) {
    const char* line = "aclone a b c";
    char out[32];
    char* argv[3] = {nullptr, nullptr, reinterpret_cast<char*>(out)};
    EXPECT_EQ(SplitCommandLine(line, out, argv, 2, nullptr), 2);
    EXPECT_STREQ(argv[0], "aclone");
    EXPECT_STREQ(argv[1], "a");
    EXPECT_EQ(argv[2], nullptr);
}

// The entry point sizes its buffers by the documented bounds (n / 2 + 1
// arguments, n + 1 bytes): every line over a small alphabet of the bytes that
// matter, up to six bytes long, must stay within them (Split checks the
// guards).
TEST(SplitCommandLine, BoundsHoldForEveryShortLine) {
    const char alphabet[] = {'a', ' ', '\t', '"', '\\', '\x81'};
    const std::size_t letters = sizeof alphabet;
    for (std::size_t length = 0; length <= 6; ++length) {
        std::size_t lines = 1;
        for (std::size_t i = 0; i < length; ++i) lines *= letters;
        for (std::size_t n = 0; n < lines; ++n) {
            std::string line;
            for (std::size_t i = 0, rest = n; i < length; ++i, rest /= letters) line += alphabet[rest % letters];
            Split(line, HighLeadByte);
            Split(line, nullptr);
            if (testing::Test::HasFailure()) return;
        }
    }
}

}  // namespace
}  // namespace aclone
