// Rights between XFS, ext4 and btrfs. XFS keeps an item's POSIX ACLs in the
// attributes trusted.SGI_ACL_FILE and trusted.SGI_ACL_DEFAULT: they are the
// ACL itself, and never carried, compared or removed as attributes of their
// own.
//
// The copy and the rights are carried here by the layer's own calls, as the
// passes of a run make them: a whole run would stop at the volume check,
// since XFS keeps no per-file compression flag.
#include <sys/stat.h>
#include <unistd.h>

#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security/item_rights.h"
#include "support/mounts.h"
#include "support/runstate.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

constexpr SECURITY_INFORMATION AllParts =
    OWNER_SECURITY_INFORMATION | GROUP_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION | SACL_SECURITY_INFORMATION;

bool CarryRights(const std::string& from, const std::string& to) {
    std::u16string source = WinPath(from), target = WinPath(to);
    DWORD needed = 0;
    GetFileSecurityW(source.c_str(), AllParts, nullptr, 0, &needed);
    std::vector<unsigned char> block(needed);
    if (!GetFileSecurityW(source.c_str(), AllParts, block.data(), needed, &needed)) return false;
    return SetFileSecurityW(target.c_str(), AllParts, block.data()) != 0;
}

// The rights as text without the attributes in which XFS keeps the ACLs
// (getfacl shows the ACLs themselves).
std::string Rights(const std::string& path) {
    std::istringstream in(ItemRights(path));
    std::string line, out;
    while (std::getline(in, line))
        if (line.rfind("trusted.SGI_ACL_", 0) != 0) out += line + "\n";
    return out;
}

bool HasAclNames(const std::string& path) {
    return ItemRights(path).find("trusted.SGI_ACL_") != std::string::npos;
}

struct Volumes {
    TempDir ext4Dir;  // the test's temporary folder, on ext4 here
    ScratchMount xfs{MountKind::Xfs};
    ScratchMount btrfs{MountKind::Btrfs};
    std::string Root(const std::string& kind) const {
        if (kind == "xfs") return xfs.path();
        if (kind == "btrfs") return btrfs.path();
        return ext4Dir.path();
    }
};

TEST(LayerXfs, NamedAndDefaultAclsArriveInEveryDirection) {
    if (std::string why = WhyNoRootRights(); !why.empty()) GTEST_SKIP() << why;
    RunStateScope state;
    Volumes v;
    if (!v.xfs.ready()) GTEST_SKIP() << v.xfs.skipReason();
    if (!v.btrfs.ready()) GTEST_SKIP() << v.btrfs.skipReason();
    if (Shell("stat -f -c %T " + Quoted(v.ext4Dir.path())) != "ext2/ext3\n")
        GTEST_SKIP() << "the temporary folder is not on ext4";
    struct Case {
        const char* from;
        const char* to;
    } cases[] = {{"ext4", "xfs"}, {"xfs", "ext4"}, {"xfs", "btrfs"}, {"btrfs", "xfs"}, {"xfs", "xfs"}};
    int n = 0;
    for (const Case& c : cases) {
        std::string what = std::string(c.from) + " to " + c.to;
        SCOPED_TRACE(what);
        std::string src = v.Root(c.from) + "/src" + std::to_string(n);
        std::string dst = v.Root(c.to) + "/dst" + std::to_string(n++);
        ASSERT_EQ(mkdir(src.c_str(), 0755), 0);
        ASSERT_EQ(mkdir(dst.c_str(), 0755), 0);
        WriteFileBytes(src + "/file", "data");
        ASSERT_EQ(mkdir((src + "/folder").c_str(), 0755), 0);
        GiveRichRights(src + "/file", false);
        GiveRichRights(src + "/folder", true);
        ASSERT_EQ(HasAclNames(src + "/file"), std::string(c.from) == "xfs") << ItemRights(src + "/file");

        // A copy run: the file copied, the folder made, then their rights.
        std::u16string from = WinPath(src + "/file"), to = WinPath(dst + "/file");
        ASSERT_TRUE(CopyFileW(from.c_str(), to.c_str(), FALSE)) << GetLastError();
        std::u16string folder = WinPath(src + "/folder"), made = WinPath(dst + "/folder");
        ASSERT_TRUE(CreateDirectoryExW(folder.c_str(), made.c_str(), nullptr)) << GetLastError();
        for (const char* item : {"/file", "/folder"}) {
            SCOPED_TRACE(item);
            ASSERT_TRUE(CarryRights(src + item, dst + item)) << GetLastError();
            EXPECT_EQ(Rights(dst + item), Rights(src + item));
            EXPECT_EQ(HasAclNames(dst + item), std::string(c.to) == "xfs") << "an ACL name as a stray attribute";
        }

        // A rights-only run onto items with other rights.
        WriteFileBytes(dst + "/other", "data");
        ASSERT_EQ(mkdir((dst + "/otherFolder").c_str(), 0755), 0);
        GiveOtherRights(dst + "/other", false);
        GiveOtherRights(dst + "/otherFolder", true);
        AsTheCopyOf(dst + "/other", src + "/file");  // may become set-id again
        ASSERT_TRUE(CarryRights(src + "/file", dst + "/other")) << GetLastError();
        ASSERT_TRUE(CarryRights(src + "/folder", dst + "/otherFolder")) << GetLastError();
        EXPECT_EQ(Rights(dst + "/other"), Rights(src + "/file"));
        EXPECT_EQ(Rights(dst + "/otherFolder"), Rights(src + "/folder"));
        // Carried again, nothing is left to change, and nothing is lost.
        ASSERT_TRUE(CarryRights(src + "/folder", dst + "/otherFolder")) << GetLastError();
        EXPECT_EQ(Rights(dst + "/otherFolder"), Rights(src + "/folder"));
    }
}

}  // namespace
}  // namespace aclone::test
