// The abilities of volumes: the roots the layer knows, and the flags of real
// btrfs, ext4 and tmpfs mounts.
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/win32.h"
#include "support/mounts.h"
#include "support/runstate.h"
#include "support/seam.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// Drives GetVolumeInformationW and GetVolumePathNameW with tables of paths and compares the
// result, the last error code and the output buffers with what each row expects. The first tables
// need only a temporary folder, while the flag and mount point tests mount scratch file systems
// and skip when none is ready. Output variables get a mark before a call where a test must tell a
// written value from an untouched one. A test that arms a failure through the seam ends with
// SeamReset, so that later tests start without it.
TEST(LayerVolume, KnowsTheRootsOfTheLinuxBuild) {
    TempDir dir;
    // A root counts only with its closing separator: "Z:" and the bare folder path give
    // ERROR_INVALID_NAME. For a missing folder the code depends on the parent: "missing" has an
    // existing parent and gives ERROR_FILE_NOT_FOUND, "missing/deeper" has none and gives
    // ERROR_PATH_NOT_FOUND.
    struct Case {
        std::u16string root;
        DWORD code;  // 0: success
    } cases[] = {
        {u"Z:\\", 0},
        {u"z:/", 0},
        {WinPath(dir.path()) + u"\\", 0},
        {u"Q:\\", ERROR_PATH_NOT_FOUND},
        {u"C:\\", ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share\\", ERROR_BAD_NET_NAME},
        {u"Z:", ERROR_INVALID_NAME},
        {WinPath(dir.path()), ERROR_INVALID_NAME},
        {WinPath(dir / "missing") + u"\\", ERROR_FILE_NOT_FOUND},
        {WinPath(dir / "missing/deeper") + u"\\", ERROR_PATH_NOT_FOUND},
    };
    for (const Case& c : cases) {
        // A mark that no success may leave in place and no failure may overwrite.
        DWORD flags = 0xDEADBEEF;
        SetLastError(0);
        BOOL ok = GetVolumeInformationW(c.root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0);
        if (c.code == 0) {
            EXPECT_TRUE(ok) << Utf8(c.root) << ": " << GetLastError();
            EXPECT_NE(flags, 0xDEADBEEFu);
        } else {
            EXPECT_FALSE(ok) << Utf8(c.root);
            EXPECT_EQ(GetLastError(), c.code) << Utf8(c.root);
            EXPECT_EQ(flags, 0xDEADBEEFu) << "nothing is written on a failure";
        }
    }
}

// The path exists but ends in a file, which gives ERROR_PATH_NOT_FOUND, not the
// ERROR_FILE_NOT_FOUND of a missing last name.
TEST(LayerVolume, AFileIsNoRoot) {
    TempDir dir;
    WriteFileBytes(dir / "file", "x");
    std::u16string root = WinPath(dir / "file") + u"\\";
    DWORD flags = 0;
    EXPECT_FALSE(GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_PATH_NOT_FOUND);
}

TEST(LayerVolume, GivesTheFlagsOfRealFileSystems) {
    struct Case {
        MountKind kind;
        const char16_t* name;
        bool acls;
        bool compression;
    } cases[] = {
        // btrfs keeps the compression flag and compresses.
        {MountKind::Btrfs, u"btrfs", true, true},
        // ext4 keeps the flag without compressing the data.
        {MountKind::Ext4, u"ext4", true, true},
        // tmpfs keeps ACLs but no compression flag: refused by the program.
        {MountKind::Tmpfs, u"tmpfs", true, false},
    };
    // A kind that cannot be mounted only adds its reason; the test as a whole is skipped only when
    // none of the three could be mounted.
    int ran = 0;
    std::string reasons;
    for (const Case& c : cases) {
        ScratchMount volume(c.kind);
        if (!volume.ready()) {
            reasons += volume.skipReason() + "; ";
            continue;
        }
        ++ran;
        std::u16string root = WinPath(volume.path()) + u"\\";
        DWORD flags = 0, serial = 0, longest = 0;
        WCHAR name[32];
        // Starts non-empty so that the check for 0 below proves the call wrote an empty label.
        WCHAR label[4] = {u'x'};
        ASSERT_TRUE(GetVolumeInformationW(root.c_str(), label, 4, &serial, &longest, &flags, name, 32))
            << Utf8(root) << ": " << GetLastError();
        EXPECT_EQ((flags & FILE_PERSISTENT_ACLS) != 0, c.acls) << Utf8(c.name);
        EXPECT_EQ((flags & FILE_FILE_COMPRESSION) != 0, c.compression) << Utf8(c.name);
        EXPECT_EQ(std::u16string(name), c.name);
        EXPECT_EQ(label[0], 0);
        EXPECT_EQ(longest, 255u);

        // Too small for each of the names: "ext4" needs 5 units with its terminator, "btrfs" and
        // "tmpfs" need 6.
        WCHAR tiny[2];
        EXPECT_FALSE(GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, tiny, 2));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
    if (ran == 0) GTEST_SKIP() << "no scratch file system could be made: " << reasons;
}

TEST(LayerVolume, SeamFailsTheCallForOneRoot) {
    // Only the first call for this root fails; the second, with the same arguments, must succeed.
    SeamFail(SeamCall::GetVolumeInformationW, ERROR_INVALID_DRIVE, 1, u"Z:\\");
    DWORD flags = 0;
    EXPECT_FALSE(GetVolumeInformationW(u"Z:\\", nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DRIVE);
    EXPECT_TRUE(GetVolumeInformationW(u"Z:\\", nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
    SeamReset();
}

// The mount point that holds the folder a path leads to: links followed, as
// the run opens its folders, whether the path exists or not (then its
// deepest folder that does).
TEST(LayerVolumePath, TheMountPointOfTheFolderThePathLeadsTo) {
    ScratchMount volume(MountKind::Tmpfs);
    if (!volume.ready()) GTEST_SKIP() << volume.skipReason();
    TempDir dir;
    // A mount point whose name mountinfo must escape.
    std::string odd = dir / "with blank\\and\ttab";
    ASSERT_EQ(mkdir(odd.c_str(), 0755), 0);
    ASSERT_EQ(mount("aclone-test", odd.c_str(), "tmpfs", 0, "size=1m"), 0) << "mount over " << odd;
    // Declared after dir, so destroyed before it: the mount is detached before the temporary
    // folder goes, also when an ASSERT leaves the test early.
    struct Unmount {
        std::string path;
        ~Unmount() { umount2(path.c_str(), MNT_DETACH); }
    } unmountOdd{odd};
    // The links cross the mounts in three ways: "toroot" leads out of the volume to /, "tosub"
    // leads into it from outside, and "toodd" leads from it into the other mount.
    mkdir((volume / "sub").c_str(), 0755);
    ASSERT_EQ(symlink("/", (volume / "toroot").c_str()), 0);
    ASSERT_EQ(symlink((volume / "sub").c_str(), (dir / "tosub").c_str()), 0);
    ASSERT_EQ(symlink(odd.c_str(), (volume / "toodd").c_str()), 0);
    std::u16string mounted = WinPath(volume.path()) + u"\\";
    std::u16string oddMounted = WinPath(odd) + u"\\";
    // What holds the folder of the scratch mount (the root of this machine, or
    // whatever is mounted above /tmp).
    WCHAR outside[1024];
    ASSERT_TRUE(GetVolumePathNameW((WinPath(dir.path()) + u"\\").c_str(), outside, 1024));
    // The expected root ends in a backslash whether or not the path does. The text
    // "sub/../sub//x/./y" reduces to "sub/x/y"; "x" does not exist, so "sub" is the deepest folder
    // and its mount point is the answer.
    struct Case {
        std::u16string path;
        std::u16string root;
    } cases[] = {
        {u"Z:\\", u"Z:\\"},
        {u"z:/", u"Z:\\"},
        {u"Z:\\no\\such\\folder", u"Z:\\"},
        {WinPath(volume.path()), mounted},
        {mounted, mounted},
        {WinPath(volume / "sub") + u"\\*.*", mounted},
        {WinPath(volume / "missing/deeper/still"), mounted},
        {WinPath(volume / "toroot/x"), u"Z:\\"},              // the link is followed
        {WinPath(dir / "tosub") + u"\\", mounted},
        {WinPath(dir / "tosub/missing"), mounted},
        {WinPath(volume / "toodd/deeper/still") + u"\\*.*", oddMounted},
        {WinPath(volume / "sub/../sub//x/./y"), mounted},
        {WinPath(volume / "../beside"), outside},               // ".." by the text
        {WinPath(volume.path() + "-not-below"), outside},       // a longer name is no folder below it
        {WinPath(odd + "/x"), oddMounted},
    };
    for (const Case& c : cases) {
        WCHAR root[1024] = {};
        ASSERT_TRUE(GetVolumePathNameW(c.path.c_str(), root, 1024)) << Utf8(c.path) << ": " << GetLastError();
        EXPECT_EQ(std::u16string(root), c.root) << Utf8(c.path);
    }
}

TEST(LayerVolumePath, PathsThatNameNoMountPoint) {
    struct Case {
        std::u16string path;
        DWORD units;
        DWORD code;
    } cases[] = {
        {u"Q:\\data\\", 64, ERROR_PATH_NOT_FOUND},
        {u"\\\\server\\share\\", 64, ERROR_BAD_NET_NAME},
        {u"", 64, ERROR_INVALID_NAME},
        {u"Z:\\", 3, ERROR_FILENAME_EXCED_RANGE},  // no room for the terminator
    };
    for (const Case& c : cases) {
        // The array has 64 units in each case and only the size passed shrinks: "Z:\" takes 4
        // units with its terminator, so 3 must fail.
        WCHAR root[64] = {};
        SetLastError(0);
        EXPECT_FALSE(GetVolumePathNameW(c.path.c_str(), root, c.units)) << Utf8(c.path);
        EXPECT_EQ(GetLastError(), c.code) << Utf8(c.path);
    }
    SeamFail(SeamCall::GetVolumePathNameW, ERROR_NOT_ENOUGH_MEMORY);
    WCHAR root[64];
    EXPECT_FALSE(GetVolumePathNameW(u"Z:\\", root, 64));
    EXPECT_EQ(GetLastError(), ERROR_NOT_ENOUGH_MEMORY);
    SeamReset();
}

}  // namespace
}  // namespace aclone::test
