// The removals of the layer, DeleteFileW and RemoveDirectoryW, on real items
// below a run folder: each removes the item itself, in the held folder, a
// link as a link; what a link names, and what lies behind a folder replaced
// by a link, is never touched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/posix/posix.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(LayerRemovals, EachRemovesTheItemItselfAndNothingBehindIt) {
    enum Call { Delete, RemoveFolder };
    struct Case {
        const char* name;  // below the run folder
        Call call;
        DWORD code;  // 0: removed
    } cases[] = {
        {"file", Delete, 0},
        {"fifo", Delete, 0},
        {"link to file", Delete, 0},
        {"link to folder", Delete, 0},
        {"empty", RemoveFolder, 0},
        {"nested/empty", RemoveFolder, 0},
        // A folder is no file, and what holds anything is not removed.
        {"empty", Delete, ERROR_ACCESS_DENIED},
        {"full", RemoveFolder, ERROR_DIR_NOT_EMPTY},
        // A link or a file where a folder was listed: not found as a folder.
        {"link to folder", RemoveFolder, ERROR_PATH_NOT_FOUND},
        {"file", RemoveFolder, ERROR_PATH_NOT_FOUND},
        {"missing", Delete, ERROR_FILE_NOT_FOUND},
        {"missing", RemoveFolder, ERROR_FILE_NOT_FOUND},
        // Nothing is reached through a link on the way.
        {"link to folder/inner", Delete, ERROR_PATH_NOT_FOUND},
        {"link to folder/gone", RemoveFolder, ERROR_PATH_NOT_FOUND},
        // The run folder itself stays.
        {"", RemoveFolder, ERROR_ACCESS_DENIED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.call == Delete ? ", DeleteFileW" : ", RemoveDirectoryW"));
        RunStateScope state;
        TempDir dir;
        std::string run = dir / "run";
        std::string outside = dir / "outside";
        for (const std::string& folder : {run, outside, outside + "/gone", run + "/empty", run + "/nested",
                                          run + "/nested/empty", run + "/full"})
            ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
        WriteFileBytes(run + "/file", "file");
        WriteFileBytes(run + "/full/inside", "inside");
        WriteFileBytes(outside + "/inner", "outside");
        ASSERT_EQ(mkfifo((run + "/fifo").c_str(), 0644), 0);
        ASSERT_EQ(symlink((outside + "/inner").c_str(), (run + "/link to file").c_str()), 0);
        ASSERT_EQ(symlink(outside.c_str(), (run + "/link to folder").c_str()), 0);
        posix::HoldRunFolder(run);

        std::string target = *c.name ? run + "/" + c.name : run;
        std::u16string path = WinPath(target);
        BOOL done = c.call == Delete ? DeleteFileW(path.c_str()) : RemoveDirectoryW(path.c_str());
        DWORD code = GetLastError();
        CloseRunFolders();
        if (c.code == 0) {
            EXPECT_TRUE(done) << code;
            EXPECT_FALSE(Exists(target));
        } else {
            EXPECT_FALSE(done);
            EXPECT_EQ(code, c.code);
            EXPECT_TRUE(Exists(target) || std::string(c.name).find("missing") != std::string::npos ||
                        std::string(c.name).find("link to folder/") == 0);
        }
        // What the links name is untouched.
        EXPECT_EQ(ReadFileBytes(outside + "/inner"), "outside");
        EXPECT_TRUE(Exists(outside + "/gone"));
        EXPECT_EQ(ReadFileBytes(run + "/full/inside"), "inside");
    }
}

TEST(LayerRemovals, EveryRemovalChecksTheSeam) {
    RunStateScope state;
    TempDir dir;
    ASSERT_EQ(mkdir((dir / "folder").c_str(), 0755), 0);
    WriteFileBytes(dir / "file", "x");
    std::u16string folder = WinPath(dir / "folder");
    std::u16string file = WinPath(dir / "file");
    SeamFail(SeamCall::RemoveDirectoryW, ERROR_SHARING_VIOLATION, 1, folder);
    EXPECT_FALSE(RemoveDirectoryW(folder.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SHARING_VIOLATION));
    SeamFail(SeamCall::DeleteFileW, ERROR_ACCESS_DENIED, 1, file);
    EXPECT_FALSE(DeleteFileW(file.c_str()));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_ACCESS_DENIED));
    SeamReset();
    EXPECT_TRUE(Exists(dir / "folder"));
    EXPECT_TRUE(Exists(dir / "file"));
    EXPECT_TRUE(RemoveDirectoryW(folder.c_str()));
    EXPECT_FALSE(Exists(dir / "folder"));
}

}  // namespace
}  // namespace aclone::test
