// The abilities of volumes: the roots the layer knows, and the flags of real
// btrfs, ext4 and tmpfs mounts.
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "platform/seam.h"
#include "platform/win32.h"
#include "support/mounts.h"
#include "support/runstate.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

TEST(LayerVolume, KnowsTheRootsOfTheLinuxBuild) {
    TempDir dir;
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
        WCHAR label[4] = {u'x'};
        ASSERT_TRUE(GetVolumeInformationW(root.c_str(), label, 4, &serial, &longest, &flags, name, 32))
            << Utf8(root) << ": " << GetLastError();
        EXPECT_EQ((flags & FILE_PERSISTENT_ACLS) != 0, c.acls) << Utf8(c.name);
        EXPECT_EQ((flags & FILE_FILE_COMPRESSION) != 0, c.compression) << Utf8(c.name);
        EXPECT_EQ(std::u16string(name), c.name);
        EXPECT_EQ(label[0], 0);
        EXPECT_EQ(longest, 255u);

        WCHAR tiny[2];
        EXPECT_FALSE(GetVolumeInformationW(root.c_str(), nullptr, 0, nullptr, nullptr, &flags, tiny, 2));
        EXPECT_EQ(GetLastError(), ERROR_INSUFFICIENT_BUFFER);
    }
    if (ran == 0) GTEST_SKIP() << "no scratch file system could be made: " << reasons;
}

TEST(LayerVolume, SeamFailsTheCallForOneRoot) {
    SeamFail(SeamCall::GetVolumeInformationW, ERROR_INVALID_DRIVE, 1, u"Z:\\");
    DWORD flags = 0;
    EXPECT_FALSE(GetVolumeInformationW(u"Z:\\", nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
    EXPECT_EQ(GetLastError(), ERROR_INVALID_DRIVE);
    EXPECT_TRUE(GetVolumeInformationW(u"Z:\\", nullptr, 0, nullptr, nullptr, &flags, nullptr, 0));
    SeamReset();
}

}  // namespace
}  // namespace aclone::test
