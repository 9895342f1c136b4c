// Whole runs of the binary as an unprivileged user: one's own
// files carry every right such a user may set, another's owner is refused
// (1307, the access-denied lines), and with permitted file capabilities on
// the binary the same user carries ownership, because the program enables
// them itself at the start.
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "security/item_rights.h"
#include "support/process.h"
#include "support/runstate.h"
#include "support/tempdir.h"

namespace aclone::test {
namespace {

// Runs the built binary (or another program, when `binary` is given) as
// the unprivileged user: no supplementary groups, and no capability
// survives the change of user.
RunResult AsNobody(const std::vector<std::string>& arguments, const std::string& binary = std::string()) {
    RunOptions options;
    options.uid = UnprivilegedId;
    options.gid = UnprivilegedId;
    if (binary.empty()) return RunAclone(arguments, options);
    std::vector<std::string> argv = {binary};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    return RunProgram(argv, options);
}

// A folder the unprivileged user can reach, holding src (with the given
// items) and an empty dst, both owned by that user.
struct UserTrees {
    TempDir dir;
    std::string src = dir / "src";
    std::string dst = dir / "dst";
    UserTrees() {
        chmod(dir.path().c_str(), 0755);
        MakeRunFolders(dir);
    }
    void OwnAll() {
        std::string user = std::to_string(UnprivilegedId);
        Shell("chown -R " + user + ":" + user + " " + Quoted(src) + " " + Quoted(dst));
    }
};

// Rights the owner of an item may give it: permission bits (set-group-id
// and sticky on a folder in one's own group), ACLs with named users and
// groups, a default ACL.
void GiveOwnRights(const std::string& path, bool folder) {
    std::string q = Quoted(path);
    Shell("chmod " + std::string(folder ? "3750" : "0640") + " " + q);
    Shell("setfacl -m u:2001:rwx,g:3001:r-x,m::rwx " + q);
    if (folder) Shell("setfacl -d -m u:2002:rx,g:3002:rwx " + q);
}

// Why these runs cannot be made here; empty when they can.
std::string WhyNot() {
    std::string why = WhyNoRootRights();
    if (why.empty()) why = WhyAcloneCannotRunAs(UnprivilegedId, UnprivilegedId);
    return why;
}

TEST(RightsUnprivileged, OnesOwnFilesCarryEverythingSuchAUserMaySet) {
    if (std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    UserTrees t;
    WriteFileBytes(t.src + "/a.txt", "a");
    mkdir((t.src + "/Sub").c_str(), 0755);
    WriteFileBytes(t.src + "/Sub/b", "b");
    t.OwnAll();
    GiveOwnRights(t.src + "/a.txt", false);
    GiveOwnRights(t.src + "/Sub/b", false);
    GiveOwnRights(t.src + "/Sub", true);

    RunResult r = AsNobody({"-b:c", "-l:e", t.src, t.dst});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* item : {"/a.txt", "/Sub", "/Sub/b"})
        EXPECT_EQ(ItemRights(t.dst + item), ItemRights(t.src + item)) << item;
}

TEST(RightsUnprivileged, AnotherOwnerIsRefusedAndSkipped) {
    if (std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    UserTrees t;
    WriteFileBytes(t.src + "/mine", "m");
    WriteFileBytes(t.src + "/theirs", "t");
    t.OwnAll();
    Shell("chown 1234:5678 " + Quoted(t.src + "/theirs") + " && chmod 0644 " + Quoted(t.src + "/theirs"));

    RunResult r = AsNobody({"-b:c", t.src, t.dst});
    EXPECT_EQ(r.status, 0x002) << r.out << r.err;
    std::string theirs = Utf8(WinPath(t.dst + "/theirs"));
    EXPECT_NE(r.out.find("Access denied: " + theirs + " - file skipped\n"
                         "Доступ запрещён: " + theirs + " - файл пропущен\n"),
              std::string::npos)
        << r.out;
    std::string mine = Utf8(WinPath(t.src + "/mine")) + " => " + Utf8(WinPath(t.dst + "/mine")) + "\n";
    std::string rights = r.out.substr(r.out.find("Copying user access rights:"));
    EXPECT_NE(rights.find(mine), std::string::npos) << "the run goes on with the next item\n" << r.out;
    struct stat st;
    ASSERT_EQ(stat((t.dst + "/theirs").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(UnprivilegedId));
}

// A set-id program whose owner or group the run may not give its copy: the
// copy is the running user's and no set-id program of hers: the rights pass,
// refused that owner, leaves it as its copy made it, with the other
// permission bits of its source. One file after the other and with files
// copied ahead.
TEST(RightsUnprivileged, NoCopyIsASetIdProgramOfAnOwnerItCouldNotBeGiven) {
    if (std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    struct Case {
        const char* name;
        const char* owners;  // of the source program
        const char* mode;
    } cases[] = {
        {"root's set-user-id and set-group-id program", "0:0", "6755"},
        {"root's set-user-id program of her group", "0:65534", "4755"},
        {"her set-group-id program of another group", "65534:0", "2755"},
    };
    for (const Case& c : cases) {
        for (const char* workers : {"-t:1", "-t:4"}) {
            SCOPED_TRACE(std::string(c.name) + ", " + workers);
            UserTrees t;
            WriteFileBytes(t.src + "/tool", "#!/bin/sh\necho a program\n");
            WriteFileBytes(t.src + "/mine", "m");
            t.OwnAll();
            Shell("chown " + std::string(c.owners) + " " + Quoted(t.src + "/tool") + " && chmod " + c.mode + " " +
                  Quoted(t.src + "/tool"));

            RunResult r = AsNobody({workers, "-b:c", "-l:e", t.src, t.dst});
            EXPECT_EQ(r.status, 0x002) << r.out << r.err;
            std::string tool = Utf8(WinPath(t.dst + "/tool"));
            EXPECT_NE(r.out.find(Utf8(WinPath(t.src + "/tool")) + " => " + tool + "\n"), std::string::npos) << r.out;
            EXPECT_NE(r.out.find("Access denied: " + tool + " - file skipped\n"), std::string::npos) << r.out;
            struct stat st;
            ASSERT_EQ(lstat((t.dst + "/tool").c_str(), &st), 0);
            EXPECT_EQ(st.st_uid, static_cast<uid_t>(UnprivilegedId));
            EXPECT_EQ(st.st_gid, static_cast<gid_t>(UnprivilegedId));
            EXPECT_EQ(st.st_mode & 07777, 0755u) << std::oct << st.st_mode;
            EXPECT_EQ(ReadFileBytes(t.dst + "/tool"), ReadFileBytes(t.src + "/tool"));
            EXPECT_EQ(ItemRights(t.dst + "/mine"), ItemRights(t.src + "/mine")) << "the run goes on";
        }
    }
}

TEST(RightsUnprivileged, PermittedCapabilitiesOnTheBinaryCarryOwnership) {
    if (std::string why = WhyNot(); !why.empty()) GTEST_SKIP() << why;
    UserTrees t;
    WriteFileBytes(t.src + "/theirs", "t");
    mkdir((t.src + "/TheirDir").c_str(), 0755);
    WriteFileBytes(t.src + "/TheirDir/inner", "i");
    t.OwnAll();
    Shell("chown -R 1234:5678 " + Quoted(t.src + "/theirs") + " " + Quoted(t.src + "/TheirDir"));
    Shell("chmod 0750 " + Quoted(t.src + "/TheirDir"));
    Shell("setfacl -m u:2001:rwx " + Quoted(t.src + "/theirs"));

    // A copy of the binary with permitted (not effective) capabilities.
    std::string binary = t.dir / "aclone";
    Shell("cp " + Quoted(AcloneBinary()) + " " + Quoted(binary) + " && chmod 0755 " + Quoted(binary));
    Shell("setcap cap_chown,cap_fowner,cap_dac_override,cap_dac_read_search+p " + Quoted(binary));

    RunResult r = AsNobody({"-b:c", "-l:e", t.src, t.dst}, binary);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const char* item : {"/theirs", "/TheirDir", "/TheirDir/inner"})
        EXPECT_EQ(ItemRights(t.dst + item), ItemRights(t.src + item)) << item;

    // The same binary without its capabilities is refused the owners.
    Shell("setcap -r " + Quoted(binary));
    UserTrees again;
    WriteFileBytes(again.src + "/theirs", "t");
    again.OwnAll();
    Shell("chown 1234:5678 " + Quoted(again.src + "/theirs"));
    RunResult plain = AsNobody({"-b:c", "-l:e", again.src, again.dst}, binary);
    EXPECT_EQ(plain.status, 0x002) << plain.out << plain.err;
}

}  // namespace
}  // namespace aclone::test
