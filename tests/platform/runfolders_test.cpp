// Items below the folders of the run: reached from the folders opened at the
// start, never through a symbolic link put where a folder or a file stood.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "platform/posix/posix.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

struct RunFolders {
    RunFolders() { CloseRunFolders(); }
    ~RunFolders() { CloseRunFolders(); }
};

// Makes a new file where the layer reaches `path`; the last error on failure.
DWORD MakeThrough(const std::string& path) {
    std::u16string wide = WinPath(path);
    posix::Reached item;
    if (!posix::ReachItem(wide.c_str(), item)) return GetLastError();
    int fd = posix::OpenReached(item, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) {
        posix::FailOn(errno, item);
        return GetLastError();
    }
    close(fd);
    return 0;
}

bool Exists(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0;
}

TEST(LayerRunFolders, ItemsLandInTheFoldersOpenedAtTheStart) {
    RunFolders scope;
    TempDir dir;
    std::string run = dir / "run";
    for (const char* folder : {"run", "run/a", "run/a/b", "other", "other/c", "elsewhere", "elsewhere/b"})
        mkdir((dir / folder).c_str(), 0755);
    // The run's folder is named through a link the user chose: that is fine.
    ASSERT_EQ(symlink(run.c_str(), (dir / "chosen").c_str()), 0);
    posix::HoldRunFolder(dir / "chosen/");

    struct Case {
        std::string path;
        std::string lands;  // where the new file is; empty: nowhere
        DWORD code;
    } cases[] = {
        {dir / "chosen/a/b/x", run + "/a/b/x", 0},
        {dir / "chosen/a/y", run + "/a/y", 0},
        {dir / "chosen/z", run + "/z", 0},          // right in the run's folder
        {dir / "other/c/w", dir / "other/c/w", 0},  // no folder of the run: by its path
        {dir / "chosen/none/q", "", ERROR_PATH_NOT_FOUND},
        {dir / "chosen/z/q", "", ERROR_PATH_NOT_FOUND},  // a file on the way
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(MakeThrough(c.path), c.code);
        if (!c.lands.empty()) {
            EXPECT_TRUE(Exists(c.lands));
        }
    }

    // The run's folder renamed away and replaced by a link: items keep going
    // to the folder that was opened.
    ASSERT_EQ(rename(run.c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), run.c_str()), 0);
    EXPECT_EQ(MakeThrough(dir / "chosen/a/b/later"), 0u);
    EXPECT_EQ(MakeThrough(dir / "chosen/later"), 0u);
    EXPECT_TRUE(Exists(dir / "moved/a/b/later"));
    EXPECT_TRUE(Exists(dir / "moved/later"));
    EXPECT_FALSE(Exists(dir / "elsewhere/b/later"));
    EXPECT_FALSE(Exists(dir / "elsewhere/later"));
}

TEST(LayerRunFolders, AFolderReplacedByALinkIsNotFound) {
    RunFolders scope;
    TempDir dir;
    std::string run = dir / "run";
    for (const char* folder : {"run", "run/a", "run/a/b", "run/c", "elsewhere", "elsewhere/b"})
        mkdir((dir / folder).c_str(), 0755);
    posix::HoldRunFolder(run);

    ASSERT_EQ(MakeThrough(run + "/a/b/x"), 0u);
    // The folder the last call worked in is still held: it stays that folder.
    ASSERT_EQ(rename((run + "/a").c_str(), (dir / "moved").c_str()), 0);
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (run + "/a").c_str()), 0);
    EXPECT_EQ(MakeThrough(run + "/a/b/y"), 0u);
    EXPECT_TRUE(Exists(dir / "moved/b/y"));

    // Reached anew, the link is no folder, at any depth.
    ASSERT_EQ(MakeThrough(run + "/c/x"), 0u);
    for (const std::string& below : {run + "/a/b/z", run + "/a/z"}) {
        SCOPED_TRACE(below);
        EXPECT_EQ(MakeThrough(below), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    }
    EXPECT_FALSE(Exists(dir / "elsewhere/b/z"));
    EXPECT_FALSE(Exists(dir / "elsewhere/z"));
}

// The listing's own folder serves its items, and an entry that is no longer
// of the kind the listing found is not found.
TEST(LayerRunFolders, ListedEntriesThatChangedKindAreNotFound) {
    RunFolders scope;
    RunStateScope state;
    TempDir dir;
    std::string run = dir / "run";
    for (const char* folder : {"run", "run/folder", "elsewhere"}) mkdir((dir / folder).c_str(), 0755);
    WriteFileBytes(run + "/file", "data");
    WriteFileBytes(dir / "elsewhere/secret", "secret");
    posix::HoldRunFolder(run);

    struct Case {
        const char* name;
        DWORD code;  // of GetFileAttributesW once the entry is a link
    } cases[] = {
        {"file", ERROR_FILE_NOT_FOUND},
        {"folder", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::u16string pattern = WinPath(run + "/*.*");
        WIN32_FIND_DATAW data;
        HANDLE search = FindFirstFileW(pattern.c_str(), &data);
        ASSERT_NE(search, INVALID_HANDLE_VALUE);
        bool found = false;
        do {
            found = Utf8(data.cFileName) == c.name;
        } while (!found && FindNextFileW(search, &data));
        ASSERT_TRUE(found);
        std::u16string item = WinPath(run + "/" + c.name);
        RunProgram({"rm", "-rf", run + "/" + c.name});
        ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (run + "/" + c.name).c_str()), 0);
        EXPECT_EQ(GetFileAttributesW(item.c_str()), INVALID_FILE_ATTRIBUTES);
        EXPECT_EQ(GetLastError(), c.code);
        std::u16string below = WinPath(run + "/" + c.name + "/*.*");
        WIN32_FIND_DATAW inside;
        EXPECT_EQ(FindFirstFileW(below.c_str(), &inside), INVALID_HANDLE_VALUE);
        EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
        EXPECT_TRUE(FindClose(search));
        // Once the listing is over, a link is a link again.
        EXPECT_EQ(GetFileAttributesW(item.c_str()), static_cast<DWORD>(FILE_ATTRIBUTE_REPARSE_POINT));
    }
}

// The descriptors this process has open.
int OpenDescriptors() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/fd")) {
        while (dirent* e = readdir(dir)) n += e->d_name[0] != '.';
        closedir(dir);
    }
    return n - 1;  // the listing's own
}

// A chain as deep as the tree, holding few descriptors: a folder whose
// descriptor it gave up is found again by its name, but only where it is
// still the very folder it was; else it and everything below it are not
// found, and nothing lands elsewhere.
TEST(LayerRunFolders, ADeepChainFindsAFolderItGaveUpOnlyAsThatVeryFolder) {
    constexpr int Depth = 300;
    constexpr int Target = 70;    // far above the deepest levels: its descriptor was given up
    constexpr int OnTheWay = 40;  // above the target
    struct Case {
        const char* what;
        int changed;                 // the level changed; -1: none
        const char* change;          // sh, with $1 the level's path, $2 a place aside
        DWORD code;                  // of making a file in the target folder
    } cases[] = {
        {"untouched", -1, "", 0},
        {"renamed aside and back", Target, "mv \"$1\" \"$2\" && mv \"$2\" \"$1\"", 0},
        {"renamed aside, another folder in its place", Target, "mv \"$1\" \"$2\" && mkdir \"$1\"",
         ERROR_PATH_NOT_FOUND},
        {"a folder on the way replaced by a link to a copy", OnTheWay,
         "cp -a \"$1\" \"$2\" && rm -rf \"$1\" && ln -s \"$2\" \"$1\"", ERROR_PATH_NOT_FOUND},
        {"a folder on the way removed", OnTheWay, "rm -rf \"$1\"", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        RunFolders scope;
        TempDir dir;
        std::string run = dir / "run";
        std::vector<std::string> level = {run};
        mkdir(run.c_str(), 0755);
        for (int i = 1; i <= Depth; ++i) {
            level.push_back(level.back() + "/d" + std::to_string(i));
            ASSERT_EQ(mkdir(level.back().c_str(), 0755), 0);
        }
        posix::HoldRunFolder(run);
        int before = OpenDescriptors();
        ASSERT_EQ(MakeThrough(level[Depth] + "/deepest"), 0u);
        EXPECT_LT(OpenDescriptors() - before, 48) << "descriptors held for a chain of " << Depth;

        if (c.changed >= 0) {
            RunResult r = RunProgram({"/bin/sh", "-c", c.change, "sh", level[c.changed], dir / "aside"});
            ASSERT_EQ(r.status, 0) << r.err;
        }
        EXPECT_EQ(MakeThrough(level[Target] + "/x"), c.code);
        EXPECT_EQ(Exists(level[Target] + "/x"), c.code == 0);
        if (c.changed >= 0) {
            // Where the target folder is now, if anywhere: nothing there.
            std::string moved = dir / "aside" + level[Target].substr(level[c.changed].size());
            EXPECT_FALSE(Exists(moved + "/x")) << moved;
        }
        // Down and up the chain again: the deepest folder, then each tenth
        // level on the way up.
        if (c.code == 0) {
            ASSERT_EQ(MakeThrough(level[Depth] + "/again"), 0u);
            for (int i = Depth - 1; i > 0; i -= 10) EXPECT_EQ(MakeThrough(level[i] + "/up"), 0u) << i;
            EXPECT_LT(OpenDescriptors() - before, 48);
        }
    }
}

TEST(LayerRunFolders, TheRunSaysWhichFoldersAreHeld) {
    RunFolders scope;
    RunStateScope state;
    TempDir dir;
    for (const char* folder : {"src", "src/a", "dst", "dst/b", "elsewhere"}) mkdir((dir / folder).c_str(), 0755);
    // Making a path full holds nothing.
    std::u16string wide = WinPath(dir / "dst");
    WCHAR full[1024];
    ASSERT_GT(GetFullPathNameW(wide.c_str(), 1024, full, nullptr), 0u);
    ASSERT_EQ(rmdir((dir / "dst/b").c_str()), 0);
    ASSERT_EQ(symlink((dir / "elsewhere").c_str(), (dir / "dst/b").c_str()), 0);
    EXPECT_EQ(MakeThrough(dir / "dst/b/x"), 0u) << "a path outside the run's folders is taken as it is";
    EXPECT_TRUE(Exists(dir / "elsewhere/x"));

    std::u16string pattern = WinPath(dir / "src/*.*");
    std::u16string destination = WinPath(dir / "dst/");
    OpenRunFolders(pattern.c_str(), destination.c_str());
    EXPECT_EQ(MakeThrough(dir / "dst/b/y"), static_cast<DWORD>(ERROR_PATH_NOT_FOUND));
    EXPECT_EQ(MakeThrough(dir / "src/a/y"), 0u);
    EXPECT_FALSE(Exists(dir / "elsewhere/y"));
    CloseRunFolders();
    EXPECT_EQ(MakeThrough(dir / "dst/b/z"), 0u);
}

TEST(LayerState, AResetLeavesNothingOfTheRunBefore) {
    RunFolders scope;
    TempDir dir;
    mkdir((dir / "run").c_str(), 0755);
    WriteFileBytes(dir / "run/item", "x");
    ASSERT_EQ(chmod((dir / "run/item").c_str(), 0644), 0);
    std::u16string item = WinPath(dir / "run/item");
    constexpr SECURITY_INFORMATION Parts =
        OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION;

    posix::HoldRunFolder(dir / "run");
    posix::Reached held;
    ASSERT_TRUE(posix::ReachItem(item.c_str(), held));
    EXPECT_TRUE(held.below);
    // A size probe whose read never came: its block is not kept for a read
    // of the same item after the reset.
    DWORD needed = 0;
    ASSERT_FALSE(GetFileSecurityW(item.c_str(), Parts, nullptr, 0, &needed));
    ASSERT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INSUFFICIENT_BUFFER));
    ASSERT_EQ(chmod((dir / "run/item").c_str(), 0600), 0);

    posix::ResetLayerState();
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_SUCCESS));
    posix::Reached after;
    ASSERT_TRUE(posix::ReachItem(item.c_str(), after));
    EXPECT_FALSE(after.below) << "no folder of the run is held any more";
    std::vector<unsigned char> block(needed);
    ASSERT_TRUE(GetFileSecurityW(item.c_str(), Parts, block.data(), needed, &needed)) << GetLastError();
    std::uint32_t mode = 0;
    std::memcpy(&mode, block.data() + 24, 4);
    EXPECT_EQ(mode, 0600u) << "the block is read anew";
}

}  // namespace
}  // namespace aclone::test
