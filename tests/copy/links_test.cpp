// The second name of a file, copied in the process: it becomes a link to
// the run's copy of the first name, and wherever that link cannot be made or
// the copy is no longer the file the run made, a copy as any other file,
// with the same line, and never a temporary name left behind.
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "copy/copy.h"
#include "output/output.h"
#include "state/settings.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// Copies names that share one inode and tells a link from a separate copy by the inode number and
// link count at the destination. The first name has to be copied before the second, within the
// same open run folders, because the second can only be linked to a copy the run already made.
// ForgetCopies then ends what the process remembers, so that the next round does not meet copies
// from folders that are gone. StatOf uses lstat, so a symbolic link would be looked at itself, and
// after a failed call it records the failure and returns zeroed fields.
struct stat StatOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(lstat(path.c_str(), &st), 0) << path;
    return st;
}

TEST(CopyLinks, TheSecondNameIsALinkWhereOneCanBeMadeElseACopy) {
    struct Case {
        const char* name;
        bool secondThere;              // the second name stands at the destination (-o:y)
        std::function<void()> arm;     // before the second name is copied
        std::function<void(const std::string& dst)> meddle;  // likewise, on the destination
        // Whether both destination names must share one inode; when false, the second must be a
        // file of its own with the same data.
        bool linked;
    } cases[] = {
        {"a new name", false, [] {}, nullptr, true},
        {"over a file that stands there", true, [] {}, nullptr, true},
        {"another volume", false, [] { SeamFail(SeamCall::CreateHardLinkW, ERROR_NOT_SAME_DEVICE); }, nullptr, false},
        {"a file system without links", false, [] { SeamFail(SeamCall::CreateHardLinkW, ERROR_ACCESS_DENIED); },
         nullptr, false},
        {"the rename over the file that stands there fails", true,
         [] { SeamFail(SeamCall::MoveFileExW, ERROR_ACCESS_DENIED); }, nullptr, false},
        {"the copy was replaced meanwhile", false, [] {},
         [](const std::string& dst) {
             // Written under another name and renamed over "a", so that "a" gets a different
             // inode. Writing into "a" directly would keep the inode of the run's copy.
             WriteFileBytes(dst + "/other", "someone else's");
             ASSERT_EQ(rename((dst + "/other").c_str(), (dst + "/a").c_str()), 0);
         },
         false},
        {"the copy was removed meanwhile", false, [] {},
         [](const std::string& dst) { ASSERT_EQ(unlink((dst + "/a").c_str()), 0); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        std::string src = dir / "src";
        std::string dst = dir / "dst";
        for (const std::string& folder : {src, src + "/sub", dst, dst + "/sub"}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        WriteFileBytes(src + "/a", "data");
        // Makes "a" and "sub/b" two names of one inode, the condition for a link at the
        // destination.
        ASSERT_EQ(link((src + "/a").c_str(), (src + "/sub/b").c_str()), 0);
        if (c.secondThere) WriteFileBytes(dst + "/sub/b", "old");

        std::string out;
        DWORD bits;
        int first, second;
        {
            RunStateScope state;
            StdoutCapture capture(StdoutCapture::File);
            RunSettings.overwrite = Always;
            RunSettings.errorAction = Continue;
            RunSettings.language = English;
            ASSERT_EQ(OpenOutput(), 1);
            OpenRunFolders((WinPath(src) + u"\\*.*").c_str(), (WinPath(dst) + u"\\").c_str());
            first = CopyOneFile(WinPath(src + "/a").c_str(), WinPath(dst + "/a").c_str());
            // Both steps come after the first copy: the meddling needs its result to exist, and a
            // failure armed earlier could be used up by it. An empty std::function throws when
            // called, hence the test.
            if (c.meddle) c.meddle(dst);
            c.arm();
            second = CopyOneFile(WinPath(src + "/sub/b").c_str(), WinPath(dst + "/sub/b").c_str());
            SeamReset();
            CloseRunFolders();
            ForgetCopies();
            bits = RunStatus;
            out = capture.Finish();
        }
        EXPECT_EQ(first, 1);
        EXPECT_EQ(second, 1);
        // Falling back to a copy is no error: the bits stay 0 in the rows with an armed failure
        // too.
        EXPECT_EQ(bits, 0u);
        EXPECT_EQ(out, Utf8(WinPath(src + "/a")) + " => " + Utf8(WinPath(dst + "/a")) + "\n" +
                           Utf8(WinPath(src + "/sub/b")) + " => " + Utf8(WinPath(dst + "/sub/b")) + "\n");
        struct stat b = StatOf(dst + "/sub/b");
        EXPECT_EQ(ReadFileBytes(dst + "/sub/b"), "data");
        // Two links are "a" and "sub/b" of the destination; one link means that "sub/b" shares its
        // inode with no other name.
        EXPECT_EQ(b.st_nlink, c.linked ? 2u : 1u);
        struct stat a;
        // In the row that removes "a" there is nothing to compare, and StatOf would count its
        // absence as a failure.
        if (lstat((dst + "/a").c_str(), &a) == 0) {
            EXPECT_EQ(a.st_ino == b.st_ino, c.linked);
        }
        std::vector<Entry> entries = Entries(dst + "/sub");
        ASSERT_EQ(entries.size(), 1u) << "a temporary name left: " << entries.back().name;
    }
}

// Many files of two names each: the table of copies grows as they come.
TEST(CopyLinks, EveryPairOfManyBecomesOneFile) {
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    for (const std::string& folder : {src, src + "/again", dst, dst + "/again"})
        ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    const int files = 300;
    for (int i = 0; i < files; ++i) {
        // The name, slash included, is also the file's contents, so a second name linked to the
        // wrong copy shows up when it is read.
        std::string name = "/f" + std::to_string(i);
        WriteFileBytes(src + name, name);
        ASSERT_EQ(link((src + name).c_str(), (src + "/again" + name).c_str()), 0);
    }
    {
        RunStateScope state;
        StdoutCapture capture(StdoutCapture::File);
        RunSettings.overwrite = Always;
        RunSettings.errorAction = Continue;
        ASSERT_EQ(OpenOutput(), 1);
        OpenRunFolders((WinPath(src) + u"\\*.*").c_str(), (WinPath(dst) + u"\\").c_str());
        // All 300 first names are copied before any second name, so the table has to hold 300
        // files at once and still find each of them.
        for (const char* folder : {"", "/again"})
            for (int i = 0; i < files; ++i) {
                std::string name = std::string(folder) + "/f" + std::to_string(i);
                ASSERT_EQ(CopyOneFile(WinPath(src + name).c_str(), WinPath(dst + name).c_str()), 1);
            }
        CloseRunFolders();
        ForgetCopies();
        EXPECT_EQ(RunStatus, 0u);
        capture.Finish();
    }
    for (int i = 0; i < files; ++i) {
        std::string name = "/f" + std::to_string(i);
        struct stat a = StatOf(dst + name);
        struct stat b = StatOf(dst + "/again" + name);
        EXPECT_EQ(a.st_ino, b.st_ino) << name;
        // Exactly 2: a copy shared by two pairs would have more links.
        EXPECT_EQ(a.st_nlink, 2u) << name;
        EXPECT_EQ(ReadFileBytes(dst + "/again" + name), name);
    }
}

// No room on the heap for the table: every name is copied as a file.
TEST(CopyLinks, WithoutRoomForTheTableEachNameIsCopied) {
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    for (const std::string& folder : {src, dst}) ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    WriteFileBytes(src + "/a", "data");
    ASSERT_EQ(link((src + "/a").c_str(), (src + "/b").c_str()), 0);
    {
        RunStateScope state;
        StdoutCapture capture(StdoutCapture::File);
        RunSettings.overwrite = Always;
        RunSettings.errorAction = Continue;
        ASSERT_EQ(OpenOutput(), 1);
        OpenRunFolders((WinPath(src) + u"\\*.*").c_str(), (WinPath(dst) + u"\\").c_str());
        SeamCountUses();
        EXPECT_EQ(CopyOneFile(WinPath(src + "/a").c_str(), WinPath(dst + "/a").c_str()), 1);
        // This first copy only measures: as many allocations as it made are refused in the next
        // one, one armed failure for each. The count is read before the reset, and a count of 0
        // would leave the refusals below without effect.
        unsigned allocations = SeamUses(SeamCall::Allocate);
        SeamReset();
        EXPECT_GE(allocations, 1u) << "the table";
        // Forgetting the copy here and removing "a" below let the second copy start from the same
        // state as the measured one.
        ForgetCopies();
        // Now with every allocation of that copy refused.
        for (unsigned i = 1; i <= allocations; ++i) SeamFail(SeamCall::Allocate, ERROR_NOT_ENOUGH_MEMORY, 1);
        ASSERT_EQ(unlink((dst + "/a").c_str()), 0);
        EXPECT_EQ(CopyOneFile(WinPath(src + "/a").c_str(), WinPath(dst + "/a").c_str()), 1);
        // The heap works again for "b", so its being a separate file comes from the missing record
        // of "a" and not from a refusal during its own copy.
        SeamReset();
        EXPECT_EQ(CopyOneFile(WinPath(src + "/b").c_str(), WinPath(dst + "/b").c_str()), 1);
        CloseRunFolders();
        ForgetCopies();
        EXPECT_EQ(RunStatus, 0u);
        capture.Finish();
    }
    EXPECT_EQ(StatOf(dst + "/a").st_nlink, 1u);
    EXPECT_EQ(StatOf(dst + "/b").st_nlink, 1u);
    EXPECT_EQ(ReadFileBytes(dst + "/b"), "data");
}

}  // namespace
}  // namespace aclone::test
