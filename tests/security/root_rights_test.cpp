// The rights of the root folders (-r) through a whole in-process run: the
// trimmed paths that reach the rights transfer, drive roots included, and
// the line with one backslash after each folder path. The Linux root "/" is
// the drive root Z:\; its own rights are only ever read, never written: the
// seam refuses every write onto it.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "main/run.h"
#include "state/settings.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

DWORD RunWith(const std::vector<std::string>& arguments) {
    std::vector<std::string> args = {"aclone"};
    args.insert(args.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    return RunMain(static_cast<int>(args.size()), argv.data());
}

TEST(RootRights, TrimsThePathsAndDriveRootsKeepTheirBackslash) {
    TempDir dir;
    std::string src = dir / "src", dst = dir / "dst", log = dir / "log.txt";
    ASSERT_EQ(mkdir(src.c_str(), 0750), 0);
    ASSERT_EQ(mkdir(dst.c_str(), 0700), 0);
    std::string srcWin = Utf8(WinPath(src)), dstWin = Utf8(WinPath(dst));

    struct Case {
        const char* what;
        std::string source, destination;
        // Fail the read of this source, or the write onto this destination.
        std::u16string failRead, failWrite;
        std::string line;  // the last line of the log
    } cases[] = {
        {.what = "two folders", .source = src, .destination = dst, .failRead = u"", .failWrite = u"",
         .line = srcWin + "\\ => " + dstWin + "\\"},
        {.what = "two folders typed with trailing separators", .source = src + "/", .destination = dst + "/",
         .failRead = u"", .failWrite = u"", .line = srcWin + "\\ => " + dstWin + "\\"},
        {.what = "the drive root as source", .source = "/", .destination = dst, .failRead = u"", .failWrite = u"",
         .line = "Z:\\ => " + dstWin + "\\"},
        {.what = "the drive root as destination", .source = src, .destination = "/", .failRead = u"",
         .failWrite = u"Z:\\", .line = "Access denied: Z:\\ - directory skipped"},
        {.what = "the drive root on both sides", .source = "/", .destination = "/", .failRead = u"Z:\\",
         .failWrite = u"Z:\\", .line = "Access denied: Z:\\ - directory skipped"},
    };
    for (const Case& c : cases) {
        // Only root may give the destination the owner of "/".
        if (c.source == "/" && c.failRead.empty() && geteuid() != 0) continue;
        RunStateScope state(false);
        SlashSwitches = false;
        SeamAnswerBoxes({});
        // A rights-only run walks the source: over the drive root the two
        // listings are made to fail (and skipped with -b:c), so that the
        // whole machine is not walked.
        bool rootSource = c.source == "/";
        if (rootSource) {
            SeamFail(SeamCall::FindFirstFileW, ERROR_PATH_NOT_FOUND, 1, u"Z:\\*.*");
            SeamFail(SeamCall::FindFirstFileW, ERROR_PATH_NOT_FOUND, 1, u"Z:\\*.*");
        }
        if (!c.failRead.empty()) SeamFail(SeamCall::GetFileSecurityW, ERROR_ACCESS_DENIED, 1, c.failRead);
        if (!c.failWrite.empty()) SeamFail(SeamCall::SetFileSecurityW, ERROR_ACCESS_DENIED, 1, c.failWrite);
        // Every other write onto the root is refused too.
        for (int i = 0; i < 4; ++i) SeamFail(SeamCall::SetFileSecurityW, ERROR_GEN_FAILURE, 1, u"Z:\\");

        DWORD status = RunWith({"-b:c", "-s", "-r", "-l:e", ">" + log, c.source, c.destination});
        std::string text = ReadFileBytes(log);
        ASSERT_GE(text.size(), 2u) << c.what;
        std::string::size_type start = text.rfind("\r\n", text.size() - 3);
        std::string last = text.substr(start == std::string::npos ? 0 : start + 2);
        EXPECT_EQ(last, c.line + "\r\n") << c.what << "\n" << text;
        if (!rootSource) {
            EXPECT_EQ(status & ~DWORD{AccessDenied}, 0u) << c.what << "\n" << text;
        }
    }
}

}  // namespace
}  // namespace aclone::test
