// The lines of a run, byte for byte as they were kept from an earlier build
// of the program: the same tree gives the same log, the same standard output
// and the same exit code, whatever the program does inside to be faster.
// The order of the entries of a folder is the file system's own, so the
// lines are compared as a sorted whole (the walk tests check the order).
#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/faults_support.h"

namespace aclone::test::faults {
namespace {

std::vector<std::string> SortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos) end = text.size();
        lines.push_back(text.substr(at, end - at));
        at = end + 1;
    }
    std::sort(lines.begin(), lines.end());
    return lines;
}

std::string Rooted(std::string text, const std::string& root) {
    std::string win = Win(root);
    for (std::size_t at = text.find(win); at != std::string::npos; at = text.find(win, at))
        text.replace(at, win.size(), "<root>");
    return text;
}

TEST(GoldenLines, TheSameTreeGivesTheSameLines) {
    std::string kept = std::string(ACLONE_SOURCE_DIR) + "/tests/e2e/golden";
    struct Case {
        const char* what;
        bool toLog;
        const char* golden;
    } cases[] = {{"a log file", true, "run.log"}, {"the standard output, a file", false, "run.out"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempDir dir;
        ASSERT_EQ(RunProgram({"sh", kept + "/make-tree.sh", dir.path()}).status, 0);
        std::string out = dir / "stdout";
        RunOptions options;
        options.workingFolder = dir.path();
        std::string command = std::string("exec \"$0\" -b:c -o:n src dst ") + (c.toLog ? "'>run.log'" : "") + " >" +
                              out;
        RunResult r = RunProgram({"sh", "-c", command, AcloneBinary()}, options);
        EXPECT_EQ(r.status, 0x008);
        std::string got = Rooted(ReadFileBytes(c.toLog ? dir / "run.log" : out), dir.path());
        EXPECT_EQ(SortedLines(got), SortedLines(ReadFileBytes(kept + "/" + c.golden)));
        if (c.toLog) {
            EXPECT_EQ(ReadFileBytes(out), "");
        }
    }
}

}  // namespace
}  // namespace aclone::test::faults
