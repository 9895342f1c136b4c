// Items below the folders of the run, reached without following a symbolic
// link that was put where a folder stood.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include <gtest/gtest.h>

#include "platform/posix/posix.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

using posix::HeldFolder;
using posix::HoldFolderOf;

struct RunFolders {
    RunFolders() { posix::ForgetRunFolders(); }
    ~RunFolders() { posix::ForgetRunFolders(); }
};

TEST(LayerRunFolders, WhichPathsAreHeldAndWhere) {
    RunFolders scope;
    TempDir dir;
    std::string run = dir / "run";
    mkdir(run.c_str(), 0755);
    mkdir((run + "/a").c_str(), 0755);
    mkdir((run + "/a/b").c_str(), 0755);
    mkdir((dir / "other").c_str(), 0755);
    mkdir((dir / "other/c").c_str(), 0755);
    // The run's folder is named through a link the user chose: that is fine.
    ASSERT_EQ(symlink(run.c_str(), (dir / "chosen").c_str()), 0);
    posix::NoteRunFolder(dir / "chosen/");

    struct Case {
        std::string path;
        bool rewritten;
        std::string lands;  // where a file made through the path ends up
    } cases[] = {
        {dir / "chosen/a/b/x", true, run + "/a/b/x"},
        {dir / "chosen/a/y", true, run + "/a/y"},
        {dir / "chosen/z", false, run + "/z"},             // right in the run's folder
        {dir / "other/c/w", false, dir / "other/c/w"},     // no folder of the run
        {dir / "chosenX/q", false, ""},                    // only a common prefix of the name
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        std::string path = c.path;
        HeldFolder held;
        ASSERT_TRUE(HoldFolderOf(path, held)) << std::strerror(errno);
        EXPECT_EQ(path != c.path, c.rewritten) << path;
        EXPECT_EQ(held.fd >= 0, c.rewritten);
        if (c.lands.empty()) continue;
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path << ": " << std::strerror(errno);
        close(fd);
        EXPECT_EQ(access(c.lands.c_str(), F_OK), 0);
    }
}

TEST(LayerRunFolders, AFolderReplacedByALinkIsNotFollowed) {
    RunFolders scope;
    TempDir dir;
    std::string run = dir / "run";
    for (const char* folder : {"run", "run/a", "run/a/b", "elsewhere", "elsewhere/b"})
        mkdir((dir / folder).c_str(), 0755);
    posix::NoteRunFolder(run);

    std::string path = run + "/a/b/x";
    HeldFolder held;
    ASSERT_TRUE(HoldFolderOf(path, held));
    // A folder held before the swap stays that folder.
    ASSERT_EQ(rename((run + "/a").c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (run + "/a").c_str()), 0);
    int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    close(fd);
    EXPECT_EQ(access((dir / "elsewhere/b/x").c_str(), F_OK), -1);
    EXPECT_EQ(access((dir / "moved/b/x").c_str(), F_OK), 0);

    // After the swap no folder is held through the link, at any depth.
    for (const std::string& below : {run + "/a/b/y", run + "/a/y"}) {
        std::string p = below;
        HeldFolder h;
        errno = 0;
        EXPECT_FALSE(HoldFolderOf(p, h)) << below;
        EXPECT_EQ(errno, ELOOP) << below;
        EXPECT_EQ(p, below);
    }
    // A missing folder on the way is reported as such.
    std::string missing = run + "/nothing/here/z";
    HeldFolder h;
    EXPECT_FALSE(HoldFolderOf(missing, h));
    EXPECT_EQ(errno, ENOENT);
}

TEST(LayerRunFolders, TheFolderKeptForTheNextCallIsTheOneThePathNames) {
    RunFolders scope;
    TempDir dir;
    std::string run = dir / "run";
    for (const char* folder : {"run", "run/a", "run/b"}) mkdir((dir / folder).c_str(), 0755);
    posix::NoteRunFolder(run);
    auto make = [](const std::string& path) {
        int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd >= 0) close(fd);
        return fd >= 0;
    };

    // Two calls on two folders: each keeps its own folder.
    std::string inA = run + "/a/x";
    std::string inB = run + "/b/y";
    HeldFolder heldA;
    HeldFolder heldB;
    ASSERT_TRUE(HoldFolderOf(inA, heldA));
    ASSERT_TRUE(HoldFolderOf(inB, heldB));
    EXPECT_TRUE(make(inA));
    EXPECT_TRUE(make(inB));
    EXPECT_EQ(access((run + "/a/x").c_str(), F_OK), 0);
    EXPECT_EQ(access((run + "/b/y").c_str(), F_OK), 0);

    // A folder removed and made anew under the same name: the new one.
    for (int round = 0; round < 2; ++round) {
        std::string p = run + "/b/z" + std::to_string(round);
        HeldFolder held;
        ASSERT_TRUE(HoldFolderOf(p, held));
        EXPECT_TRUE(make(p)) << p;
        EXPECT_EQ(access((run + "/b/z" + std::to_string(round)).c_str(), F_OK), 0);
        RunProgram({"rm", "-rf", run + "/b"});
        mkdir((run + "/b").c_str(), 0755);
    }
}

TEST(LayerRunFolders, FullPathsAreTheFoldersOfTheRun) {
    RunFolders scope;
    RunStateScope state;
    TempDir dir;
    for (const char* folder : {"run", "run/a", "elsewhere"}) mkdir((dir / folder).c_str(), 0755);
    std::u16string wide = WinPath(dir / "run");
    WCHAR full[1024];
    ASSERT_GT(GetFullPathNameW(wide.c_str(), 1024, full, nullptr), 0u);
    ASSERT_EQ(rmdir((dir / "run/a").c_str()), 0);
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "run/a").c_str()), 0);
    std::string path = dir / "run/a/x";
    HeldFolder held;
    EXPECT_FALSE(HoldFolderOf(path, held));
    EXPECT_EQ(errno, ELOOP);
}

}  // namespace
}  // namespace aclone::test
