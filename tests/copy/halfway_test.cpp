// The line and the bits of a file copy whose system call fails half way
// through CopyFileW (the layer's system-call table, tests/support/seam.h):
// the Win32 error of that call, in its class, on the source's line, and
// the old file or nothing at the destination.
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "output/output.h"
#include "platform/posix/posix.h"
#include "state/settings.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

using posix::SystemCall;

// Runs one copy for each row with one system call made to fail, then compares the printed text,
// the result, the status bits and the destination folder with the row. Each row gets its own
// temporary folders, so it never sees the files of another. The bits and the text are taken out
// before the run state goes out of scope. Rows with result 0 end in "operation aborted" and rows
// with result 1 in "file skipped", although all of them run under Continue.
TEST(CopyHalfway, TheLineSaysWhatTheFailedCallSaid) {
    struct Case {
        const char* name;
        bool replace;  // an old file stands at the destination
        SystemCall call;
        // The errno the call fails with, whose number or class shows in the row's line: EIO gives
        // 1117, EMLINK gives 1142, and EOVERFLOW, 75 on Linux, gives 600000000 + 75 = 600000075.
        int err;
        int result;  // CopyOneFile's: 1 the run goes on
        DWORD bits;
        std::string line;  // after "${S}" is the source's path
    } cases[] = {
        {.name = "the flush before the replace",
         .replace = true,
         .call = SystemCall::Fsync,
         .err = EIO,
         .result = 0,
         .bits = SystemError,
         .line = "System error 001117 while processing file: ${S} - operation aborted\n"},
        {.name = "the rename over the old file, an errno without a Win32 code",
         .replace = true,
         .call = SystemCall::Renameat,
         .err = EOVERFLOW,
         .result = 0,
         .bits = SystemError,
         .line = "System error 600000075 while processing file: ${S} - operation aborted\n"},
        {.name = "the name of a new file, too many links",
         .replace = false,
         .call = SystemCall::Linkat,
         .err = EMLINK,
         .result = 0,
         .bits = SystemError,
         .line = "System error 001142 while processing file: ${S} - operation aborted\n"},
        {.name = "a user attribute the volume cannot hold",
         .replace = false,
         .call = SystemCall::Fsetxattr,
         .err = ENOSPC,
         .result = 1,
         .bits = NotNtfs,
         .line = "Extended attributes do not fit on the destination volume: ${S} - file skipped\n"},
        {.name = "the mode of the new file denied",
         .replace = true,
         .call = SystemCall::Fchmod,
         .err = EACCES,
         .result = 1,
         .bits = AccessDenied,
         .line = "Access denied: ${S} - file skipped\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string src = dir / "src";
        std::string dst = dir / "dst";
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
        WriteFileBytes(src + "/a", "new data");
        // Gives the source an attribute to carry over, which the Fsetxattr row needs; the value is
        // one byte, without a terminating null.
        ASSERT_EQ(setxattr((src + "/a").c_str(), "user.note", "n", 1, 0), 0);
        // Old and new data are both 8 bytes long, so only the contents can tell later which of
        // them stands there.
        if (c.replace) WriteFileBytes(dst + "/a", "old data");

        std::string out;
        DWORD bits;
        int result;
        {
            RunStateScope state;
            StdoutCapture capture(StdoutCapture::File);
            RunSettings.overwrite = Always;
            RunSettings.errorAction = Continue;
            RunSettings.language = English;
            ASSERT_EQ(OpenOutput(), 1);
            OpenRunFolders((WinPath(src) + u"\\*.*").c_str(), (WinPath(dst) + u"\\").c_str());
            // Armed after the output and the run folders are open, so that the failure meets the
            // copy and not the set-up; the reset comes before the folders are closed for the same
            // reason.
            SeamFailSystemCall(c.call, c.err);
            result = CopyOneFile(WinPath(src + "/a").c_str(), WinPath(dst + "/a").c_str());
            SeamReset();
            CloseRunFolders();
            bits = RunStatus;
            out = capture.Finish();
        }
        std::string line = c.line;
        // The path is known only now, since the temporary folder differs in each row; 4 is the
        // length of "${S}".
        line.replace(line.find("${S}"), 4, Utf8(WinPath(src + "/a")));
        EXPECT_EQ(out, line);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(bits, c.bits);
        std::vector<Entry> entries = Entries(dst);
        if (c.replace) {
            ASSERT_EQ(entries.size(), 1u) << "a temporary name left: " << entries.back().name;
            EXPECT_EQ(ReadFileBytes(dst + "/a"), "old data");
        } else {
            // The message is built only when the check fails, so front() is not reached on an
            // empty list.
            EXPECT_TRUE(entries.empty()) << "left: " << entries.front().name;
        }
    }
}

}  // namespace
}  // namespace aclone::test
