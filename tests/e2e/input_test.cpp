// Any argument vector: the binary gives the messages and exit code it must,
// and never crashes, hangs or writes past a buffer (the sanitizer build
// reports that on the standard error).
#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/process.h"
#include "support/tempdir.h"
#include "support/usage_text.h"

namespace aclone::test {
namespace {

TEST(Input, OddArgumentVectors) {
    TempDir dir;
    const std::string huge(100000, 'a');
    const std::string hugeOdd(100000, '\xff');
    std::vector<std::string> manySwitches(1000, "-z");
    std::vector<std::string> manyLogs(200, ">>many.log");
    manyLogs.insert(manyLogs.begin(), "-l:e");
    struct Case {
        std::vector<std::string> args;
        int status;
        bool usage;  // the usage text (both languages) is the whole output
    } cases[] = {
        {{""}, 0x20, true},
        {{"", ""}, 0x20, true},
        {{"", "", ""}, 0x20, true},
        {{">"}, 0x20, true},
        {{">>"}, 0x20, true},
        {{">", ">"}, 0x20, true},
        {{"<"}, 0, true},
        {{"<", "<<", "<x"}, 0, true},
        {{"-"}, 0x10, true},
        {{"--", "-:", "-::", "-l::e"}, 0x10, true},
        {{huge}, 0x20, true},
        {{"src", huge}, 0x20, true},
        {{hugeOdd}, 0x20, true},
        {{">" + huge}, 0x20, true},
        {{">>" + hugeOdd}, 0x20, true},
        {{"-" + huge}, 0x10, true},
        {{"-l:" + huge}, 0x10, true},
        {{"\xff"}, 0, true},
        {{"\xc0\xaf", "\xed\xa0\x80"}, 0x1, false},  // no such folder: not found, aborted
        {{"-s", "-r", "-b:a", "-o:n"}, 0, true},
        {manySwitches, 0x10, true},
        {manyLogs, 0, false},
    };
    for (const Case& c : cases) {
        RunOptions o;
        o.workingFolder = dir.path();
        o.environment = {"LC_ALL=C.UTF-8"};
        RunResult r = RunAclone(c.args, o);
        std::string where;
        for (const std::string& a : c.args) {
            where.append("[").append(a, 0, 12).append(a.size() > 12 ? "...] " : "] ");
        }
        where.append(std::to_string(c.args.size())).append(" arguments");
        EXPECT_FALSE(r.signaled) << where;
        EXPECT_FALSE(r.timedOut) << where;
        // Without a terminal a box goes to the standard error; nothing else does.
        EXPECT_GE(BoxesOnStandardError(r.err), 0) << where << ": " << r.err.substr(0, 400);
        EXPECT_EQ(r.status, c.status) << where;
        if (c.usage) {
            EXPECT_EQ(r.out, UsageText(-1, "\n")) << where;
        }
    }
    // The log of the many-logs run holds the English usage alone.
    std::string first = ReadFileBytes(dir / "many.log");
    EXPECT_EQ(first, UsageText(0, "\r\n"));
}

TEST(Input, ALongSourcePathIsWrittenWholeInTheLocaleCharacterSet) {
    // A missing source of 2600 Cyrillic letters (5200 bytes as UTF-8): each
    // report line is longer than the conversion buffer.
    TempDir dir;
    std::string name;
    for (int i = 0; i < 2600; ++i) name += "ж";
    for (const char* locale : {"C.UTF-8", "ru_RU.KOI8-R"}) {
        RunOptions o;
        o.workingFolder = dir.path();
        o.environment = {"LC_ALL=" + std::string(locale)};
        RunResult r = RunAclone({"-l:e", "-b:c", name, "dst"}, o);
        // Whatever the listing makes of a name that long, the line names it.
        EXPECT_FALSE(r.signaled) << locale;
        EXPECT_EQ(r.err, "");
        std::string folder = "Z:" + dir.path();
        for (char& ch : folder)
            if (ch == '/') ch = '\\';
        bool koi8 = std::string(locale) != "C.UTF-8";
        std::string shownName = koi8 ? std::string(2600, '\xd6') : name;  // "ж" in KOI8-R is 0xD6
        std::string line = ": " + folder + "\\" + shownName + "\\ - ";
        EXPECT_NE(r.out.find(line), std::string::npos) << locale << ": " << r.out.size() << " bytes";
    }
}


TEST(Input, AStandardOutputThatIsClosedOrFullIsNoFailure) {
    // Failed writes are not reported; the run goes on and ends as it would.
    TempDir dir;
    struct Case {
        const char* redirect;
        int status;
    } cases[] = {{">&-", 0}, {">/dev/full", 0}, {">&- -z", 0x10}};
    for (const Case& c : cases) {
        RunOptions o;
        o.workingFolder = dir.path();
        RunResult r = RunProgram({"sh", "-c", std::string("exec \"$0\" ") + c.redirect, AcloneBinary()}, o);
        EXPECT_FALSE(r.signaled) << c.redirect;
        EXPECT_EQ(r.status, c.status) << c.redirect;
        EXPECT_EQ(BoxesOnStandardError(r.err), c.status != 0 ? 1 : 0) << c.redirect << ": " << r.err;
    }
}

}  // namespace
}  // namespace aclone::test
