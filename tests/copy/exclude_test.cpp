// The matcher of -x: a pattern without a backslash against an item's name,
// with one against its whole path below the run folder, name for name; the
// wildcards, sets and ranges, what no wildcard crosses, and case as Linux
// has it (unit for unit).
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "main/switches.h"
#include "state/settings.h"
#include "support/runstate.h"

namespace aclone::test {
namespace {

TEST(Exclude, PatternsAgainstNamesAndPaths) {
    struct Case {
        std::vector<std::string> patterns;  // each given as -x:PATTERN
        std::u16string folder;              // the item's folder below the run folder, with its backslash
        std::u16string name;
        bool excluded;
    } cases[] = {
        // By name, at any depth.
        {{"*.tmp"}, u"", u"a.tmp", true},
        {{"*.tmp"}, u"deep\\er\\", u"b.tmp", true},
        {{"*.tmp"}, u"", u"a.tmp.keep", false},
        {{"*.tmp"}, u"x.tmp\\", u"inside", false},
        {{"lost+found"}, u"sub\\", u"lost+found", true},
        {{"$RECYCLE.BIN"}, u"", u"$RECYCLE.BIN", true},
        {{"System Volume Information"}, u"", u"System Volume Information", true},
        // Case matters on Linux.
        {{"*.TMP"}, u"", u"a.tmp", false},
        {{".snapshot"}, u"", u".Snapshot", false},
        // ? is one unit; * any, none too.
        {{"a?c"}, u"", u"abc", true},
        {{"a?c"}, u"", u"ac", false},
        {{"a?c"}, u"", u"abbc", false},
        {{"a*b*c"}, u"", u"aXbYbZc", true},
        {{"a*b*c"}, u"", u"abc", true},
        {{"a*b*c"}, u"", u"aXbYc-", false},
        {{"*"}, u"", u"anything", true},
        {{"?"}, u"", u"\xD83D\xDE00", false},  // a pair of surrogates is two units
        {{"??"}, u"", u"\xD83D\xDE00", true},
        // Sets: ranges, negation with ! or ^, ] first, [ without its ].
        {{"[a-c]x"}, u"", u"bx", true},
        {{"[a-c]x"}, u"", u"dx", false},
        {{"[!a-c]x"}, u"", u"dx", true},
        {{"[^a-c]x"}, u"", u"ax", false},
        {{"[]z]"}, u"", u"]", true},
        {{"[xyz]1"}, u"", u"y1", true},
        {{"a[b"}, u"", u"a[b", true},
        {{"a[b"}, u"", u"ab", false},
        {{"[я]*"}, u"", u"явка", true},
        // By path, whole, from the run folder down; a leading backslash
        // says the same; "/" is a backslash.
        {{"projects\\old\\*"}, u"projects\\old\\", u"a", true},
        {{"projects\\old\\*"}, u"projects\\", u"old", false},
        {{"projects\\old\\*"}, u"x\\projects\\old\\", u"a", false},
        {{"projects\\old"}, u"projects\\", u"old", true},
        {{"\\lost+found"}, u"", u"lost+found", true},
        {{"\\lost+found"}, u"sub\\", u"lost+found", false},
        {{"projects/old"}, u"projects\\", u"old", true},
        {{"*\\cache"}, u"a\\", u"cache", true},
        {{"*\\cache"}, u"a\\b\\", u"cache", false},  // no wildcard crosses a backslash
        {{"a*"}, u"", u"a\\b", true},                // a name with a backslash in it (Linux)
        {{"p?\\[0-9]*"}, u"pj\\", u"7up", true},
        // Several patterns: any of them.
        {{"*.tmp", "cache", "keep\\this"}, u"", u"cache", true},
        {{"*.tmp", "cache", "keep\\this"}, u"keep\\", u"this", true},
        {{"*.tmp", "cache", "keep\\this"}, u"", u"this", false},
        // The folder itself and its parent, never.
        {{"*"}, u"", u".", false},
        {{".*"}, u"a\\", u"..", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.patterns[0] + " (" + std::to_string(c.patterns.size()) + ")");
        RunStateScope state;
        std::vector<std::string> arguments = {"aclone"};
        for (const std::string& p : c.patterns) arguments.push_back("-x:" + p);
        std::vector<char*> argv;
        for (std::string& a : arguments) argv.push_back(a.data());
        ParseSwitches(static_cast<int>(argv.size()), argv.data());
        ASSERT_EQ(RunStatus, 0u);
        ASSERT_TRUE(ExcludesItems());
        EXPECT_EQ(IsExcluded(c.folder.c_str(), c.folder.size(), c.name.c_str()), c.excluded)
            << std::string(c.name.begin(), c.name.end());
    }
}

TEST(Exclude, APatternIsKeptAsGiven) {
    RunStateScope state;
    char program[] = "aclone";
    char first[] = "-x:\\\\top/a";
    char second[] = "-X:*.tmp";
    char* argv[] = {program, first, second};
    ParseSwitches(3, argv);
    ASSERT_EQ(ExcludedPatternCount, 2u);
    EXPECT_EQ(std::u16string(ExcludedPatterns[0]), u"\\top\\a");
    EXPECT_EQ(std::u16string(ExcludedPatterns[1]), u"*.tmp");
    EXPECT_EQ(RunStatus, 0u);
}

}  // namespace
}  // namespace aclone::test
